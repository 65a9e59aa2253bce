// One connection to an instrument, .NET style, on the P/Invoke set of NativeMethods.cs.
//
// Threads: EventReceived, StateChanged, device handlers and the raw receive handler are
// raised on the connection's delivery thread (a library thread, one at a time per
// connection); the raw send handler on the sending thread (yours inside SendRequest or
// SendEvent, or a library thread); trace handlers on whichever thread traces. Never on a
// SynchronizationContext: marshal to your UI thread yourself (Control.BeginInvoke,
// Dispatcher.BeginInvoke). A handler must not Dispose its own connection (the disconnect
// waits for the running handler), and SendRequest or a switch of its own connection from
// EventReceived or StateChanged cannot complete (the answer comes on the very thread that
// waits): it ends with its time-out. An exception that leaves a handler is caught at the
// native boundary and reported through HandlerFailed.
//
// Lifetime: Dispose disconnects. The delegates the library calls are held by GC handles
// until the disconnect has returned, so no collected delegate is ever called. A connection
// that is neither disposed nor referenced any more is disconnected by its handle's
// finalizer; keep a reference for as long as you want its events. Connections still open
// when the process ends (AppDomain.ProcessExit) are disconnected then.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using OrvClient.Interop;

namespace OrvClient
{
    // The library's 32-bit connection handle; releasing it disconnects and then lets go of
    // the delegates the library holds.
    public sealed class ConnectionHandle : SafeHandle
    {
        readonly List<GCHandle> m_kept = new List<GCHandle>();

        public ConnectionHandle() : base(IntPtr.Zero, true) {}

        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }

        public uint Value
        {
            get { return IntPtr.Size == 4 ? unchecked((uint)handle.ToInt32()) : (uint)handle.ToInt64(); }
        }

        internal void Set(uint value)
        {
            SetHandle(IntPtr.Size == 4 ? new IntPtr(unchecked((int)value)) : new IntPtr((long)value));
        }

        internal void Keep(Delegate callback)
        {
            lock (m_kept) m_kept.Add(GCHandle.Alloc(callback));
        }

        internal void LetGo()
        {
            lock (m_kept) {
                foreach (GCHandle kept in m_kept) kept.Free();
                m_kept.Clear();
            }
        }

        protected override bool ReleaseHandle()
        {
            int r = NativeMethods.OrvDisconnectLink(Value);
            LetGo();  // no callback of this connection runs any more
            return r == NativeMethods.Ok || r == 3;  // 3: a failed activation already removed it
        }
    }

    public sealed class ServerInfo
    {
        public string Text { get; }  // empty on UDP links
        public ushort Value { get; }
        public ServerInfo(string text, ushort value)
        {
            Text = text;
            Value = value;
        }
    }

    public sealed class Connection : IDisposable
    {
        readonly ConnectionHandle m_handle = new ConnectionHandle();
        readonly Dispatcher m_dispatcher;
        volatile int m_localAddress;

        // D-Events from sources without a device handler.
        public event EventHandler<EventReceivedEventArgs> EventReceived;
        // The local address changed (0: the link is down).
        public event EventHandler<StateChangedEventArgs> StateChanged;
        // A handler threw; the exception stopped at the native boundary.
        public event EventHandler<UnhandledExceptionEventArgs> HandlerFailed;

        public ConnectionHandle Handle { get { return m_handle; } }
        public ushort LocalAddress { get { return (ushort)m_localAddress; } }

        Connection()
        {
            m_dispatcher = new Dispatcher(this);
            m_handle.Keep(m_dispatcher.Event);
            m_handle.Keep(m_dispatcher.State);
        }

        // Creation touches no network; Activate builds the link. Subscribe to the events
        // in between to see the first address.
        public static Connection CreateTcp(string host, string port, uint linkTimeMs = NativeMethods.DefaultLinkTimeMs)
        {
            var c = new Connection();
            c.Create("OrvCreateLinkTcp", (ref uint h) => NativeMethods.OrvCreateLinkTcp(
                host, port, c.m_dispatcher.Event, c.m_dispatcher.State, ref h, linkTimeMs));
            return c;
        }

        public static Connection CreateUdp(string host, string port)
        {
            var c = new Connection();
            c.Create("OrvCreateLinkUdp", (ref uint h) => NativeMethods.OrvCreateLinkUdp(
                host, port, c.m_dispatcher.Event, c.m_dispatcher.State, ref h, 0));
            return c;
        }

        // portName: COM3, \\.\COM10, /dev/ttyUSB0 or rfc2217://host:port.
        public static Connection CreateRadio(string portName, byte network = 0, byte lockoutKey = 0,
                                             uint linkTimeMs = NativeMethods.DefaultLinkTimeMs,
                                             bool carrierFromRing = false)
        {
            var c = new Connection();
            c.Create("OrvCreateLinkCirronet", (ref uint h) => NativeMethods.OrvCreateLinkCirronet(
                portName, network, lockoutKey, c.m_dispatcher.Event, c.m_dispatcher.State, ref h, linkTimeMs,
                carrierFromRing ? 1u : 0u));
            return c;
        }

        public static Connection ConnectTcp(string host, string port, uint timeoutMs = 5000)
        {
            Connection c = CreateTcp(host, port);
            try {
                c.Activate(timeoutMs);
            } catch {
                c.Dispose();
                throw;
            }
            return c;
        }

        // Builds the link and waits for the local address, which it returns. On
        // LinkDownException the library has dropped the connection: dispose it.
        public ushort Activate(uint timeoutMs = 5000)
        {
            ushort address = 0;
            Check("OrvActivateLink", Invoke(h => NativeMethods.OrvActivateLink(h, timeoutMs, out address)));
            m_localAddress = address;
            return address;
        }

        public void Dispose()
        {
            m_handle.Dispose();
        }

        // Sends request bytes (FI header first) and returns the response; a failed request
        // throws NoResponseException (or LocalErrorResponseException) with the local error
        // response, whose FI result tells why.
        public Response SendRequest(ushort device, byte[] request, bool useConnection = false)
        {
            var buffer = new byte[NativeMethods.ResponseBufferSize];
            uint length = 0;
            int r = Invoke(h => NativeMethods.OrvSendRequest(h, device, (uint)request.Length, request, out length,
                                                             buffer, useConnection ? 1u : 0u));
            Response response = null;
            if (length >= NativeMethods.FiHeaderSize) {
                var bytes = new byte[length];
                Buffer.BlockCopy(buffer, 0, bytes, 0, (int)length);
                response = new Response(bytes);
            }
            if (r != NativeMethods.Ok) throw OrvException.For("OrvSendRequest", r, response, requestFunction: true);
            if (response == null) throw new OrvException("OrvSendRequest", r);
            return response;
        }

        // Builds the FI header of a request to interfaceId, messageId and sends it.
        public Response Request(byte interfaceId, byte messageId, byte[] body = null, ushort timeoutSeconds = 5,
                                ushort device = 1, byte handler = 0, bool useConnection = false)
        {
            var header = new FiHeader { InterfaceId = interfaceId, MessageType = MessageType.Request,
                                        MessageId = messageId, TimeoutSeconds = timeoutSeconds, Handler = handler };
            return SendRequest(device, header.With(body), useConnection);
        }

        // Queues a D-Event; delivery is not awaited.
        public void SendEvent(byte interfaceId, byte messageId, byte[] body = null, ushort device = 1,
                              bool useConnection = false)
        {
            byte[] data = new FiHeader { InterfaceId = interfaceId, MessageType = MessageType.DEvent,
                                         MessageId = messageId }.With(body);
            Check("OrvSendEvent", Invoke(h => NativeMethods.OrvSendEvent(h, device, (uint)data.Length, data,
                                                                         useConnection ? 1u : 0u)));
        }

        // A logical connection to a device; its events go to handler (null: EventReceived).
        public void SetupConnection(ushort device, EventHandler<EventReceivedEventArgs> handler = null)
        {
            m_dispatcher.SetDevice(device, handler);
            Check("OrvSetupConnection", Invoke(h => NativeMethods.OrvSetupConnection(h, device, m_dispatcher.Event)));
        }

        public void DeleteConnection(ushort device)
        {
            Check("OrvDeleteConnection", Invoke(h => NativeMethods.OrvDeleteConnection(h, device)));
            m_dispatcher.SetDevice(device, null);
        }

        public ServerInfo GetServerInfo()
        {
            var buffer = new byte[256];
            while (true) {
                uint length = (uint)buffer.Length;
                ushort value = 0;
                byte[] current = buffer;
                Check("OrvGetServerProtocolInfo",
                      Invoke(h => NativeMethods.OrvGetServerProtocolInfo(h, current, ref length, out value)));
                if (length < buffer.Length) return new ServerInfo(Encoding.ASCII.GetString(buffer, 0, (int)length), value);
                buffer = new byte[length + 1];
            }
        }

        // Switches the transport; handle, handlers and logical connections stay. True when
        // the router gave another local address than before.
        public bool SwitchToTcp(string host, string port, uint timeoutMs = 5000,
                                uint linkTimeMs = NativeMethods.DefaultLinkTimeMs)
        {
            return Switched("SwitchLinkToTcp", Invoke(h => NativeMethods.SwitchLinkToTcp(h, host, port, timeoutMs,
                                                                                          linkTimeMs)));
        }

        public bool SwitchToUdp(string host, string port, uint timeoutMs = 5000)
        {
            return Switched("SwitchLinkToUdp", Invoke(h => NativeMethods.SwitchLinkToUdp(h, host, port, timeoutMs, 0)));
        }

        public bool SwitchToRadio(string portName, byte network = 0, byte lockoutKey = 0, uint timeoutMs = 5000,
                                  uint linkTimeMs = NativeMethods.DefaultLinkTimeMs, bool carrierFromRing = false)
        {
            return Switched("SwitchLinkToCirronet", Invoke(h => NativeMethods.SwitchLinkToCirronet(
                h, portName, network, lockoutKey, timeoutMs, linkTimeMs, carrierFromRing ? 1u : 0u)));
        }

        // Handlers that see every packet received / sent (null: none).
        public void SetRawHandlers(EventHandler<RawPacketEventArgs> onReceive, EventHandler<RawPacketEventArgs> onSend)
        {
            RawPacketCallback receive = m_dispatcher.RawReceive(onReceive), send = m_dispatcher.RawSend(onSend);
            if (receive != null) m_handle.Keep(receive);
            if (send != null) m_handle.Keep(send);
            Check("SetRawCallbacks", Invoke(h => NativeMethods.SetRawCallbacks(h, receive, send)));
        }

        // Traces reach sink while it is set, those filter accepts when there is one.
        public void SetTraceHandlers(Func<uint, ushort, bool> filter, EventHandler<TraceEventArgs> sink)
        {
            TraceFilterCallback f = m_dispatcher.TraceFilter(filter);
            TraceSinkCallback s = m_dispatcher.TraceSink(sink);
            if (f != null) m_handle.Keep(f);
            if (s != null) m_handle.Keep(s);
            Check("SetClientTraceCallbacks", Invoke(h => NativeMethods.SetClientTraceCallbacks(h, f, s)));
        }

        // ---- inside ------------------------------------------------------------------

        delegate int Creator(ref uint handle);

        void Create(string function, Creator create)
        {
            uint h = 0;
            int r = create(ref h);
            if (r != NativeMethods.Ok) {
                m_handle.LetGo();
                m_handle.SetHandleAsInvalid();
                throw OrvException.For(function, r);
            }
            m_handle.Set(h);
            Live.Add(m_handle);
        }

        // Connections still open when the process ends are disconnected first: a live one
        // keeps library threads that call into the runtime, and mono's exit would wait for
        // them for good.
        static class Live
        {
            static readonly List<WeakReference<ConnectionHandle>> s_handles = new List<WeakReference<ConnectionHandle>>();

            static Live()
            {
                AppDomain.CurrentDomain.ProcessExit += (sender, e) => {
                    List<WeakReference<ConnectionHandle>> handles;
                    lock (s_handles) handles = new List<WeakReference<ConnectionHandle>>(s_handles);
                    foreach (WeakReference<ConnectionHandle> weak in handles) {
                        ConnectionHandle handle;
                        if (weak.TryGetTarget(out handle)) handle.Dispose();
                    }
                };
            }

            public static void Add(ConnectionHandle handle)
            {
                lock (s_handles) {
                    s_handles.RemoveAll(w => { ConnectionHandle h; return !w.TryGetTarget(out h) || h.IsClosed; });
                    s_handles.Add(new WeakReference<ConnectionHandle>(handle));
                }
            }
        }

        // The handle cannot be released while a call uses it.
        int Invoke(Func<uint, int> call)
        {
            bool added = false;
            try {
                m_handle.DangerousAddRef(ref added);
                return call(m_handle.Value);
            } finally {
                if (added) m_handle.DangerousRelease();
            }
        }

        static void Check(string function, int r)
        {
            if (r != NativeMethods.Ok) throw OrvException.For(function, r);
        }

        static bool Switched(string function, int r)
        {
            if (r == 7) return true;
            Check(function, r);
            return false;
        }

        // What the library calls: it reaches its connection through a weak reference, so
        // that the delegates (held until the disconnect) do not keep the connection alive.
        sealed class Dispatcher
        {
            readonly WeakReference<Connection> m_connection;
            readonly Dictionary<ushort, EventHandler<EventReceivedEventArgs>> m_devices =
                new Dictionary<ushort, EventHandler<EventReceivedEventArgs>>();
            public readonly EventCallback Event;
            public readonly StateCallback State;
            [ThreadStatic] static IntPtr s_replacement;
            [ThreadStatic] static int s_replacementSize;

            public Dispatcher(Connection connection)
            {
                m_connection = new WeakReference<Connection>(connection);
                Event = OnEvent;
                State = OnState;
            }

            public void SetDevice(ushort device, EventHandler<EventReceivedEventArgs> handler)
            {
                lock (m_devices) {
                    if (handler == null) m_devices.Remove(device);
                    else m_devices[device] = handler;
                }
            }

            void Guarded(Action<Connection> action)
            {
                Connection c;
                if (!m_connection.TryGetTarget(out c)) return;
                try {
                    action(c);
                } catch (Exception e) {
                    try {
                        EventHandler<UnhandledExceptionEventArgs> failed = c.HandlerFailed;
                        if (failed != null) failed(c, new UnhandledExceptionEventArgs(e, false));
                    } catch {
                        // Nothing may reach the library.
                    }
                }
            }

            void OnEvent(ushort source, int length, IntPtr data)
            {
                Guarded(c => {
                    var bytes = new byte[Math.Max(length, 0)];
                    Marshal.Copy(data, bytes, 0, bytes.Length);
                    if (bytes.Length < NativeMethods.FiHeaderSize) return;
                    var args = new EventReceivedEventArgs(source, new Message(bytes));
                    EventHandler<EventReceivedEventArgs> device;
                    lock (m_devices) m_devices.TryGetValue(source, out device);
                    EventHandler<EventReceivedEventArgs> handler = device ?? c.EventReceived;
                    if (handler != null) handler(c, args);
                });
            }

            void OnState(ushort address)
            {
                Guarded(c => {
                    c.m_localAddress = address;
                    EventHandler<StateChangedEventArgs> handler = c.StateChanged;
                    if (handler != null) handler(c, new StateChangedEventArgs(address));
                });
            }

            public RawPacketCallback RawReceive(EventHandler<RawPacketEventArgs> handler)
            {
                return handler == null ? null : (RawPacketCallback)((l, p, rl, rd) => Raw(handler, l, p, rl, rd));
            }

            public RawPacketCallback RawSend(EventHandler<RawPacketEventArgs> handler)
            {
                return RawReceive(handler);
            }

            void Raw(EventHandler<RawPacketEventArgs> handler, uint length, IntPtr packet, IntPtr replacementLength,
                     IntPtr replacementData)
            {
                Guarded(c => {
                    var bytes = new byte[length];
                    Marshal.Copy(packet, bytes, 0, (int)length);
                    var args = new RawPacketEventArgs(bytes);
                    handler(c, args);
                    byte[] replacement = args.Replacement;
                    if (replacement == null || replacement.Length == 0) return;
                    // The library copies it after this returns, on this thread: a buffer per thread.
                    if (s_replacementSize < replacement.Length) {
                        if (s_replacement != IntPtr.Zero) Marshal.FreeHGlobal(s_replacement);
                        s_replacement = Marshal.AllocHGlobal(replacement.Length);
                        s_replacementSize = replacement.Length;
                    }
                    Marshal.Copy(replacement, 0, s_replacement, replacement.Length);
                    Marshal.WriteInt32(replacementLength, replacement.Length);
                    Marshal.WriteIntPtr(replacementData, s_replacement);
                });
            }

            public TraceFilterCallback TraceFilter(Func<uint, ushort, bool> filter)
            {
                if (filter == null) return null;
                return (level, code) => {
                    bool wanted = false;
                    Guarded(c => wanted = filter(level, code));
                    return wanted ? (byte)1 : (byte)0;
                };
            }

            public TraceSinkCallback TraceSink(EventHandler<TraceEventArgs> sink)
            {
                if (sink == null) return null;
                return (level, code, length, data) => Guarded(c => {
                    var record = new byte[length];
                    Marshal.Copy(data, record, 0, (int)length);
                    sink(c, new TraceEventArgs(level, code, record));
                });
            }
        }
    }
}
