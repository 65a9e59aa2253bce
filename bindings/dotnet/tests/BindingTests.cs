// The .NET binding against orv-sim, under mono: requests and their exceptions, events told
// apart per connection and per device, a transport switch, link loss, delegates that
// survive garbage collections while events arrive, and result names that are the header's.
//
//   mono BindingTests.exe ORV_SIM HEADER     (liborvclient.so on LD_LIBRARY_PATH)
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Runtime.CompilerServices;
using System.Text;
using System.Text.RegularExpressions;
using System.Threading;
using OrvClient;
using OrvClient.Interop;

sealed class Sim : IDisposable
{
    readonly Process m_process;
    public string Tcp { get; }
    public string Udp { get; }

    public Sim(string path, params string[] options)
    {
        var info = new ProcessStartInfo(path, "--host 127.0.0.1 --port 0 --udp-port 0 " + string.Join(" ", options)) {
            UseShellExecute = false, RedirectStandardInput = true, RedirectStandardOutput = true,
            RedirectStandardError = true
        };
        m_process = Process.Start(info);
        m_process.ErrorDataReceived += (s, e) => {};
        m_process.BeginErrorReadLine();
        Tcp = m_process.StandardOutput.ReadLine().Split(':').Last();
        Udp = m_process.StandardOutput.ReadLine().Split(':').Last();
    }

    public string Command(string line)
    {
        m_process.StandardInput.WriteLine(line);
        m_process.StandardInput.Flush();
        while (true) {
            string answer = m_process.StandardOutput.ReadLine();
            if (answer == null || answer.StartsWith("ok") || answer.StartsWith("error")) return answer;
        }
    }

    public int Status(string key)
    {
        Match m = Regex.Match(Command("status"), " " + key + "=(\\d+)");
        return m.Success ? int.Parse(m.Groups[1].Value) : -1;
    }

    public void Dispose()
    {
        try {
            Command("quit");
            if (!m_process.WaitForExit(5000)) m_process.Kill();
        } catch (Exception) {
            m_process.Kill();
        }
    }
}

// Gathers what handlers see on library threads and lets the test wait for it.
sealed class Seen
{
    readonly List<string> m_items = new List<string>();
    public void Add(string item)
    {
        lock (m_items) {
            m_items.Add(item);
            Monitor.PulseAll(m_items);
        }
    }
    public bool WaitFor(int count, int ms = 5000)
    {
        DateTime end = DateTime.UtcNow.AddMilliseconds(ms);
        lock (m_items) {
            while (m_items.Count < count) {
                int left = (int)(end - DateTime.UtcNow).TotalMilliseconds;
                if (left <= 0) return false;
                Monitor.Wait(m_items, left);
            }
            return true;
        }
    }
    public List<string> Items { get { lock (m_items) return new List<string>(m_items); } }
}

static class BindingTests
{
    static string s_sim, s_header;
    static Connection s_leftOpen;
    static int s_failures;

    static void Check(bool condition, string what)
    {
        if (!condition) throw new Exception("check failed: " + what);
    }

    static T Throws<T>(Action action) where T : Exception
    {
        try {
            action();
        } catch (T e) {
            return e;
        }
        throw new Exception("expected " + typeof(T).Name);
    }

    static void RequestsServerInfoAndExceptions()
    {
        using (var sim = new Sim(s_sim, "--info-text", "dotnet-instrument", "--info-value", "4"))
        using (Connection c = Connection.ConnectTcp("127.0.0.1", sim.Tcp)) {
            Check(c.LocalAddress != 0, "a local address");
            Response r = c.Request(7, 3, Encoding.ASCII.GetBytes("hello"), 2);
            Check(r.Ok && r.BodyText == "hello" && r.Header.MessageType == MessageType.Response, "echo");
            ServerInfo info = c.GetServerInfo();
            Check(info.Text == "dotnet-instrument" && info.Value == 4, "server info " + info.Text);

            var local = Throws<LocalErrorResponseException>(() => c.Request(0, 1));
            Check(local.Code == 5 && local.FiResult == 5, "interface 0");
            sim.Command("answer off");
            var failed = Throws<NoResponseException>(() => c.Request(7, 4, null, 1));
            Check(failed.FiResult == 4 && failed.Response.Error != null, "time-out as FI result 4");
            Check(failed.Message.Contains("TimeOut"), failed.Message);
            Throws<OutOfRangeException>(() => Connection.CreateRadio("COM3", 64));
            sim.Command("refuse 5000");
            Throws<LinkDownException>(() => Connection.ConnectTcp("127.0.0.1", sim.Tcp, 300));
            c.Dispose();
            Throws<ObjectDisposedException>(() => c.Request(7, 3));
        }
    }

    static void EachConnectionAndDeviceGetsItsOwnEvents()
    {
        using (var sim = new Sim(s_sim)) {
            var seen = new Seen();
            Connection a = Connection.CreateTcp("127.0.0.1", sim.Tcp);
            Connection b = Connection.CreateTcp("127.0.0.1", sim.Tcp);
            Connection thrower = Connection.CreateTcp("127.0.0.1", sim.Tcp);
            var failures = new Seen();
            using (a) using (b) using (thrower) {
                a.EventReceived += (s, e) => seen.Add("a " + e.Source + " " + e.Message.Header.MessageId + " " + e.Message.BodyText);
                b.EventReceived += (s, e) => seen.Add("b " + e.Source + " " + e.Message.Header.MessageId + " " + e.Message.BodyText);
                thrower.EventReceived += (s, e) => { throw new InvalidOperationException("host bug"); };
                thrower.HandlerFailed += (s, e) => failures.Add(((Exception)e.ExceptionObject).Message);
                a.Activate(); b.Activate(); thrower.Activate();
                b.SetupConnection(1, (s, e) => seen.Add("b-device " + e.Source + " " + e.Message.BodyText));
                sim.Command("event 2 11 414243");
                Check(seen.WaitFor(2) && failures.WaitFor(1), "events reached both");
                sim.Command("event 2 12 44");
                Check(seen.WaitFor(4) && failures.WaitFor(2), "the next event too");
                var got = seen.Items.OrderBy(x => x, StringComparer.Ordinal).ToList();
                Check(string.Join("|", got) == "a 1 11 ABC|a 1 12 D|b-device 1 ABC|b-device 1 D", string.Join("|", got));
                Check(failures.Items[0] == "host bug", "HandlerFailed");
                b.DeleteConnection(1);
                sim.Command("event 2 13 45");
                Check(seen.WaitFor(6), "after delete");
                Check(seen.Items.Contains("b 1 13 E"), "b's default handler again");
                a.SendEvent(2, 1, new byte[] {1});
            }
        }
    }

    static void SwitchAndLinkLoss()
    {
        using (var sim = new Sim(s_sim)) {
            var states = new Seen();
            using (Connection c = Connection.CreateTcp("127.0.0.1", sim.Tcp)) {
                c.StateChanged += (s, e) => states.Add(e.LocalAddress != 0 ? "up" : "down");
                c.Activate();
                Check(states.WaitFor(1), "up");
                c.SwitchToUdp("127.0.0.1", sim.Udp);
                Check(c.Request(7, 3, new byte[] {9}, 2).Body[0] == 9, "request over UDP");
                Check(c.GetServerInfo().Text == "", "UDP has no server info");
                c.SwitchToTcp("127.0.0.1", sim.Tcp);
                Check(c.GetServerInfo().Text == "orv-sim", "TCP again");

                var sent = new ManualResetEventSlim();
                c.SetRawHandlers(null, (s, e) => { if (e.Packet.Length > 15 && e.Packet[15] == 1) sent.Set(); });
                sim.Command("answer off");
                uint? lost = null;
                var waiting = new Thread(() => {
                    try { c.Request(7, 5, null, 20); } catch (NoResponseException e) { lost = e.FiResult; }
                });
                waiting.Start();
                Check(sent.Wait(5000), "request sent");
                int before = states.Items.Count;
                sim.Command("drop all");
                Check(waiting.Join(15000) && lost == 13, "ConnectionLost, got " + lost);
                Check(ResultNames.OfFiResult(13) == "ConnectionLost", "name of 13");
                Check(states.WaitFor(before + 2, 15000), "down and up again");
                Check(states.Items[before] == "down" && states.Items[before + 1] == "up", string.Join(",", states.Items));
                c.SetRawHandlers(null, null);
                sim.Command("answer on");
                Check(c.Request(7, 3).Ok, "requests after the link came back");
            }
        }
    }

    static void DelegatesSurviveCollections()
    {
        using (var sim = new Sim(s_sim, "--event-rate", "200")) {
            int events = 0;
            using (Connection c = Connection.CreateTcp("127.0.0.1", sim.Tcp)) {
                // A fresh lambda, referenced by nothing but the connection.
                c.EventReceived += (s, e) => Interlocked.Increment(ref events);
                c.Activate();
                for (int i = 0; i < 20; ++i) {
                    GC.Collect();
                    GC.WaitForPendingFinalizers();
                    Thread.Sleep(10);
                }
                DateTime end = DateTime.UtcNow.AddSeconds(5);
                while (Volatile.Read(ref events) < 50 && DateTime.UtcNow < end) Thread.Sleep(10);
                Check(Volatile.Read(ref events) >= 50, "events through collections: " + events);
            }
            // A connection nobody references is disconnected by its handle's finalizer once the
            // collector takes it. Mono scans the library's threads conservatively, and a thread
            // that has run a callback of a connection keeps that connection reachable, so the
            // ones made here are never activated: each is made on a thread that then ends, and
            // each one collected must have left the library (its handle is unknown there).
            const int made = 4;
            var forgotten = new WeakReference[made];
            var values = new uint[made];
            for (int i = 0; i < made; ++i) {
                int slot = i;
                var maker = new Thread(() => { forgotten[slot] = Forgotten(sim.Tcp, out values[slot]); });
                maker.Start();
                maker.Join();
            }
            DateTime until = DateTime.UtcNow.AddSeconds(10);
            while (forgotten.Any(w => w.IsAlive) && DateTime.UtcNow < until) {
                GC.Collect();
                GC.WaitForPendingFinalizers();
                Thread.Sleep(20);
            }
            GC.WaitForPendingFinalizers();
            int collected = forgotten.Count(w => !w.IsAlive);
            Check(collected > 0, "the collector took none of " + made + " forgotten connections");
            for (int i = 0; i < made; ++i) {
                if (forgotten[i].IsAlive) continue;
                Check(NativeMethods.OrvDisconnectLink(values[i]) == 3, "a collected connection left the library");
            }
            // One left open at the end is disconnected when the process exits (mono would
            // otherwise wait for its threads): Main returns with it still open.
            s_leftOpen = Connection.ConnectTcp("127.0.0.1", sim.Tcp);
        }
    }

    [MethodImpl(MethodImplOptions.NoInlining)]
    static WeakReference Forgotten(string port, out uint value)
    {
        Connection c = Connection.CreateTcp("127.0.0.1", port);
        c.EventReceived += (s, e) => {};
        value = c.Handle.Value;
        return new WeakReference(c.Handle);
    }

    static void ResultNamesAreTheHeaders()
    {
        string header = File.ReadAllText(s_header);
        var macros = Regex.Matches(header, @"#define (ORV_RESULT_\w+) \(?(-?\d+)\)?").Cast<Match>()
                          .ToDictionary(m => m.Groups[1].Value, m => int.Parse(m.Groups[2].Value));
        foreach (var table in new[] { "OrvResultName", "OrvFiResultName" }) {
            string body = header.Substring(header.IndexOf(table + "("));
            body = body.Substring(0, body.IndexOf("default:"));
            int count = 0;
            foreach (Match m in Regex.Matches(body, "case ([\\w-]+): return \"([^\"]+)\";")) {
                string label = m.Groups[1].Value;
                int code = macros.ContainsKey(label) ? macros[label] : int.Parse(label);
                string ours = table == "OrvResultName" ? ResultNames.Of(code) : ResultNames.OfFiResult((uint)code);
                Check(ours == m.Groups[2].Value, table + " " + code + ": " + ours + " vs " + m.Groups[2].Value);
                ++count;
            }
            Check(count >= 10, table + " parsed");
        }
        // Each exception is named after its code.
        foreach (Type t in typeof(OrvException).Assembly.GetTypes().Where(t => t.IsSubclassOf(typeof(OrvException)))) {
            string name = t.Name.Substring(0, t.Name.Length - "Exception".Length);
            Check(Enumerable.Range(-1, 11).Any(code => ResultNames.Of(code).Split('/').Contains(name)), t.Name);
        }
    }

    static int Main(string[] args)
    {
        if (args.Length != 2) {
            Console.Error.WriteLine("usage: BindingTests ORV_SIM HEADER");
            return 2;
        }
        s_sim = args[0];
        s_header = args[1];
        var tests = new Action[] { ResultNamesAreTheHeaders, RequestsServerInfoAndExceptions,
                                   EachConnectionAndDeviceGetsItsOwnEvents, SwitchAndLinkLoss,
                                   DelegatesSurviveCollections };
        foreach (Action test in tests) {
            var watch = Stopwatch.StartNew();
            try {
                test();
                Console.WriteLine("ok   {0} ({1} ms)", test.Method.Name, watch.ElapsedMilliseconds);
            } catch (Exception e) {
                ++s_failures;
                Console.WriteLine("FAIL {0}: {1}", test.Method.Name, e);
            }
        }
        Console.WriteLine(s_failures == 0 ? "all passed" : s_failures + " failed");
        GC.KeepAlive(s_leftOpen);
        return s_failures == 0 ? 0 : 1;
    }
}
