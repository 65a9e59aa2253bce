// Result codes as exceptions, one class per code, named as the header's OrvResultName
// names the code (a test compares the tables).
using System;

namespace OrvClient
{
    public static class ResultNames
    {
        // OrvResultName of orvclient.h.
        public static string Of(int code)
        {
            switch (code) {
                case 0: return "Ok";
                case 1: return "NoResponse";
                case 2: return "NullArgument";
                case 3: return "UnknownHandle";
                case 4: return "LinkDown";
                case 5: return "OutOfRange/LocalErrorResponse";
                case 6: return "Internal";
                case 7: return "AddressChanged";
                case 8: return "CreateFailed";
                case 9: return "WrongThread";
                case -1: return "UnknownPort";
                default: return "Unknown";
            }
        }

        // OrvFiResultName of orvclient.h: the FI result of a response (13: the link was lost).
        public static string OfFiResult(uint result)
        {
            switch (result) {
                case 0: return "Ok";
                case 1: return "Failed";
                case 2: return "Busy";
                case 3: return "Aborted";
                case 4: return "TimeOut";
                case 5: return "ProtocolError";
                case 6: return "HardwareError";
                case 7: return "RuntimeError";
                case 8: return "PermanentHardwareError";
                case 9: return "CriticialExepctionError";
                case 10: return "ClientSoftwareError";
                case 13: return "ConnectionLost";
                default: return "Unknown";
            }
        }
    }

    // A call returned a result code other than 0. Failed requests carry their local error
    // response and its FI result.
    public class OrvException : Exception
    {
        public int Code { get; }
        public string Function { get; }
        public Response Response { get; }
        public uint? FiResult { get { return Response != null && Response.Bytes.Length >= 8 ? (uint?)Response.Header.Result : null; } }

        public OrvException(string function, int code, Response response = null)
            : base(Describe(function, code, response))
        {
            Function = function;
            Code = code;
            Response = response;
        }

        static string Describe(string function, int code, Response response)
        {
            string text = string.Format("{0} returned {1} ({2})", function, code, ResultNames.Of(code));
            if (response != null && response.Bytes.Length >= 8)
                text += string.Format(", FI result {0} ({1})", response.Header.Result,
                                      ResultNames.OfFiResult(response.Header.Result));
            return text;
        }

        // The exception for a code; requestFunction: 5 means LocalErrorResponse, not OutOfRange.
        internal static OrvException For(string function, int code, Response response = null,
                                         bool requestFunction = false)
        {
            switch (code) {
                case 1: return new NoResponseException(function, response);
                case 2: return new NullArgumentException(function);
                case 3: return new UnknownHandleException(function);
                case 4: return new LinkDownException(function);
                case 5:
                    return requestFunction ? (OrvException)new LocalErrorResponseException(function, response)
                                           : new OutOfRangeException(function);
                case 6: return new InternalException(function);
                case 8: return new CreateFailedException(function);
                case 9: return new WrongThreadException(function);
                case -1: return new UnknownPortException(function);
                default: return new OrvException(function, code, response);
            }
        }
    }

    public class NoResponseException : OrvException
    {
        public NoResponseException(string function, Response response) : base(function, 1, response) {}
    }
    public class NullArgumentException : OrvException
    {
        public NullArgumentException(string function) : base(function, 2) {}
    }
    public class UnknownHandleException : OrvException
    {
        public UnknownHandleException(string function) : base(function, 3) {}
    }
    public class LinkDownException : OrvException
    {
        public LinkDownException(string function) : base(function, 4) {}
    }
    // 5 from the radio functions: the network number is not 0..63 or 255.
    public class OutOfRangeException : OrvException
    {
        public OutOfRangeException(string function) : base(function, 5) {}
    }
    // 5 from a request: it named interface 0; Response holds the local error response.
    public class LocalErrorResponseException : OrvException
    {
        public LocalErrorResponseException(string function, Response response) : base(function, 5, response) {}
    }
    public class InternalException : OrvException
    {
        public InternalException(string function) : base(function, 6) {}
    }
    public class CreateFailedException : OrvException
    {
        public CreateFailedException(string function) : base(function, 8) {}
    }
    // 9: called from a callback of the same connection; refused, nothing changed.
    public class WrongThreadException : OrvException
    {
        public WrongThreadException(string function) : base(function, 9) {}
    }
    public class UnknownPortException : OrvException
    {
        public UnknownPortException(string function) : base(function, -1) {}
    }
}
