// The one P/Invoke declaration set of orvclient: the nineteen functions and five callback
// types of orvclient.h. The OrvClient assembly is built on it, examples/csharp/HelloHost.cs
// compiles it in, and a host that wants the raw C interface can do the same:
//
//   mcs MyHost.cs path/to/bindings/dotnet/src/NativeMethods.cs
//
// The library is named "orvclient": the runtime loads orvclient.dll on Windows (beside the
// program, or from runtimes/<rid>/native of the package) and liborvclient.so on Linux
// (through the loader's path: LD_LIBRARY_PATH, or the package's runtimes/linux-x64/native).
// Every function and callback uses the C calling convention on both 64-bit and 32-bit
// Windows. Keep every delegate handed to the library referenced until OrvDisconnectLink of
// that connection has returned: the library keeps only the function pointer.
using System;
using System.Runtime.InteropServices;

namespace OrvClient.Interop
{
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void EventCallback(ushort sourceAddress, int length, IntPtr data);
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void StateCallback(ushort localAddress);
    // replacementLength: uint32_t*, replacementData: const uint8_t** (both set to 0 on entry).
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void RawPacketCallback(uint length, IntPtr packet, IntPtr replacementLength,
                                           IntPtr replacementData);
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate byte TraceFilterCallback(uint level, ushort code);
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void TraceSinkCallback(uint level, ushort code, uint length, IntPtr data);

    public static class NativeMethods
    {
        public const string Library = "orvclient";

        public const int Ok = 0;
        public const uint ResponseBufferSize = 65521;  // ORV_RESPONSE_BUFFER_SIZE
        public const uint FiHeaderSize = 8;
        public const uint DefaultLinkTimeMs = 9000;
        public const uint WaitForever = 0xFFFFFFFF;

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        public static extern int OrvCreateLinkTcp(string address, string port, EventCallback eventCallback,
                                                  StateCallback stateCallback, ref uint handle, uint linkTimeMs);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        public static extern int OrvCreateLinkUdp(string address, string port, EventCallback eventCallback,
                                                  StateCallback stateCallback, ref uint handle, uint linkTimeMs);
        // Port names are 16-bit strings: COM3, \\.\COM10, /dev/ttyUSB0, rfc2217://host:port.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Unicode)]
        public static extern int OrvCreateLinkCirronet(string comportName, byte networkNumber, byte lockoutKey,
                                                       EventCallback eventCallback, StateCallback stateCallback,
                                                       ref uint handle, uint linkTimeMs, uint carrierFromRing);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int OrvActivateLink(uint handle, uint timeoutMs, out ushort localAddress);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        public static extern int OrvConnectLinkEx(string address, string port, uint timeoutMs,
                                                  EventCallback eventCallback, StateCallback stateCallback,
                                                  ref uint handle, out ushort localAddress, uint linkTimeMs);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        public static extern int OrvConnectLink(string address, string port, uint timeoutMs,
                                                EventCallback eventCallback, StateCallback stateCallback,
                                                ref uint handle, out ushort localAddress);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        public static extern int OrvConnectLinkUdp(string address, string port, uint timeoutMs,
                                                   EventCallback eventCallback, StateCallback stateCallback,
                                                   ref uint handle, out ushort localAddress, uint linkTimeMs);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Unicode)]
        public static extern int OrvConnectLinkCirronet(string comportName, byte networkNumber, byte lockoutKey,
                                                        uint timeoutMs, EventCallback eventCallback,
                                                        StateCallback stateCallback, ref uint handle,
                                                        out ushort localAddress, uint linkTimeMs,
                                                        uint carrierFromRing);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int OrvDisconnectLink(uint handle);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int OrvSetupConnection(uint handle, ushort deviceAddress, EventCallback eventCallback);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int OrvDeleteConnection(uint handle, ushort deviceAddress);
        // response: an array of ResponseBufferSize bytes.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int OrvSendRequest(uint handle, ushort deviceAddress, uint requestLength, byte[] request,
                                                out uint responseLength, [Out] byte[] response, uint useConnection);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int OrvSendEvent(uint handle, ushort deviceAddress, uint length, byte[] data,
                                              uint useConnection);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int OrvGetServerProtocolInfo(uint handle, [Out] byte[] buffer, ref uint bufferLength,
                                                          out ushort serverValue);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        public static extern int SwitchLinkToTcp(uint handle, string address, string port, uint timeoutMs,
                                                 uint linkTimeMs);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        public static extern int SwitchLinkToUdp(uint handle, string address, string port, uint timeoutMs,
                                                 uint linkTimeMs);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Unicode)]
        public static extern int SwitchLinkToCirronet(uint handle, string comportName, byte networkNumber,
                                                      byte lockoutKey, uint timeoutMs, uint linkTimeMs,
                                                      uint carrierFromRing);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int SetRawCallbacks(uint handle, RawPacketCallback receiveCallback,
                                                 RawPacketCallback sendCallback);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int SetClientTraceCallbacks(uint handle, TraceFilterCallback filterCallback,
                                                         TraceSinkCallback sinkCallback);
    }
}
