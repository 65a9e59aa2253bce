// HelloHost: the C interface through P/Invoke, with the one declaration set of the .NET
// binding (bindings/dotnet/src/NativeMethods.cs). Connects, sends one request and decodes
// its response, counts the D-Events that arrive for a moment, disconnects. Exit code 0
// when the response was Ok; events are counted, not required (orv-sim sends none unless
// started with --event-rate N).
//
//   mcs HelloHost.cs ../../bindings/dotnet/src/NativeMethods.cs && mono HelloHost.exe HOST PORT
//
// (In an installed package the declarations are share/orvclient/dotnet/NativeMethods.cs.)
//
// The runtime finds orvclient.dll beside the program on Windows and liborvclient.so
// through the loader's path (LD_LIBRARY_PATH) on Linux. HelloConnection.cs does the same
// through the OrvClient assembly.
using System;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using Orv = OrvClient.Interop.NativeMethods;
using OrvClient.Interop;

static class HelloHost
{
    static int s_events;

    // Runs on the library's delivery thread; the bytes are valid only during the call.
    static void OnEvent(ushort source, int length, IntPtr data)
    {
        var message = new byte[length];
        Marshal.Copy(data, message, 0, length);
        if (Interlocked.Increment(ref s_events) == 1)
            Console.WriteLine("first event from {0}: interface {1}, type {2}, message {3}", source, message[0],
                              message[1], message[2]);
    }

    static void OnState(ushort address)
    {
        Console.WriteLine(address != 0 ? "link up, local address " + address : "link down");
    }

    static int Main(string[] args)
    {
        if (args.Length != 2) {
            Console.Error.WriteLine("usage: HelloHost HOST PORT");
            return 2;
        }
        // The delegates must stay referenced while the connection lives.
        EventCallback onEvent = OnEvent;
        StateCallback onState = OnState;
        uint handle = 0;
        int r = Orv.OrvCreateLinkTcp(args[0], args[1], onEvent, onState, ref handle, Orv.DefaultLinkTimeMs);
        ushort address = 0;
        if (r == Orv.Ok) r = Orv.OrvActivateLink(handle, 5000, out address);
        if (r != Orv.Ok) {
            Console.Error.WriteLine("connect: {0}", r);
            return 3;
        }
        Console.WriteLine("connected, local address {0}", address);

        // FI header {interface 7, Request, message 3, time-out 2 s (16 bit), handler 0,
        // result 0, offset 0}, then the payload.
        byte[] payload = Encoding.ASCII.GetBytes("hello");
        var request = new byte[Orv.FiHeaderSize + payload.Length];
        request[0] = 7; request[1] = 1; request[2] = 3; request[3] = 2; request[4] = 0;
        payload.CopyTo(request, (int)Orv.FiHeaderSize);
        var response = new byte[Orv.ResponseBufferSize];
        uint n;
        r = Orv.OrvSendRequest(handle, 1, (uint)request.Length, request, out n, response, 0);
        bool ok = r == Orv.Ok && n >= Orv.FiHeaderSize && response[6] == 0;
        if (n >= Orv.FiHeaderSize) {
            Console.WriteLine("request {0}: interface {1}, message {2}, result {3}, body \"{4}\"", r, response[0],
                              response[2], response[6],
                              Encoding.ASCII.GetString(response, (int)Orv.FiHeaderSize, (int)(n - Orv.FiHeaderSize)));
            if (response[6] != 0 && n >= 13) {
                int textLength = BitConverter.ToInt32(response, 9);
                Console.WriteLine("generic error {0}: {1}", response[8], Encoding.ASCII.GetString(response, 13, textLength));
            }
        }

        for (int i = 0; i < 30 && Volatile.Read(ref s_events) == 0; ++i) Thread.Sleep(100);
        Console.WriteLine("{0} events", Volatile.Read(ref s_events));
        Console.WriteLine("disconnect: {0}", Orv.OrvDisconnectLink(handle));
        GC.KeepAlive(onEvent);
        GC.KeepAlive(onState);
        return ok ? 0 : 1;
    }
}
