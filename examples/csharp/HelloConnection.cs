// HelloConnection: the OrvClient assembly (bindings/dotnet). Connects, sends one request,
// counts the D-Events that arrive for a moment, switches the link to UDP when a UDP port is
// given and sends a request over it, and disconnects by Dispose. Exit code 0 when the
// requests were answered Ok; events are counted, not required.
//
//   mcs -r:OrvClient.dll HelloConnection.cs && mono HelloConnection.exe HOST PORT [UDP_PORT]
using System;
using System.Text;
using System.Threading;
using OrvClient;

static class HelloConnection
{
    static int Main(string[] args)
    {
        if (args.Length != 2 && args.Length != 3) {
            Console.Error.WriteLine("usage: HelloConnection HOST PORT [UDP_PORT]");
            return 2;
        }
        int events = 0;
        try {
            using (Connection c = Connection.CreateTcp(args[0], args[1])) {
                // Raised on the library's delivery thread.
                c.EventReceived += (sender, e) => {
                    if (Interlocked.Increment(ref events) == 1)
                        Console.WriteLine("first event from {0}: interface {1}, message {2}", e.Source,
                                          e.Message.Header.InterfaceId, e.Message.Header.MessageId);
                };
                c.StateChanged += (sender, e) =>
                    Console.WriteLine(e.LocalAddress != 0 ? "link up, local address " + e.LocalAddress : "link down");
                c.Activate();
                ServerInfo info = c.GetServerInfo();
                Console.WriteLine("connected to \"{0}\" (value {1})", info.Text, info.Value);

                Response r = c.Request(7, 3, Encoding.ASCII.GetBytes("hello"), 2);
                Console.WriteLine("response: result {0}, body \"{1}\"", r.Header.Result, r.BodyText);
                for (int i = 0; i < 10 && Volatile.Read(ref events) == 0; ++i) Thread.Sleep(100);
                Console.WriteLine("{0} events", Volatile.Read(ref events));

                if (args.Length == 3) {
                    bool changed = c.SwitchToUdp(args[0], args[2]);
                    Console.WriteLine("switched to UDP{0}", changed ? ", another local address" : "");
                    if (!c.Request(7, 3, Encoding.ASCII.GetBytes("over udp"), 2).Ok) return 1;
                }
                return r.Ok ? 0 : 1;
            }
        } catch (OrvException e) {
            // e.Code, and for a failed request e.FiResult and e.Response.
            Console.Error.WriteLine(e.Message);
            return 3;
        }
    }
}
