// FI headers, messages and responses.
using System;
using System.Text;

namespace OrvClient
{
    public enum MessageType : byte { None = 0, Request = 1, Response = 2, DEvent = 3, CEvent = 4 }

    // The 8-byte FI header at the start of every request, response and event.
    public struct FiHeader
    {
        public byte InterfaceId;
        public MessageType MessageType;
        public byte MessageId;
        public ushort TimeoutSeconds;
        public byte Handler;
        public byte Result;
        public byte Offset;

        public static FiHeader Parse(byte[] bytes, int at = 0)
        {
            if (bytes.Length - at < 8) throw new ArgumentException("an FI header has 8 bytes");
            return new FiHeader {
                InterfaceId = bytes[at], MessageType = (MessageType)bytes[at + 1], MessageId = bytes[at + 2],
                TimeoutSeconds = (ushort)(bytes[at + 3] | (bytes[at + 4] << 8)), Handler = bytes[at + 5],
                Result = bytes[at + 6], Offset = bytes[at + 7]
            };
        }

        // The header, then the body.
        public byte[] With(byte[] body)
        {
            body = body ?? new byte[0];
            var bytes = new byte[8 + body.Length];
            bytes[0] = InterfaceId; bytes[1] = (byte)MessageType; bytes[2] = MessageId;
            bytes[3] = (byte)(TimeoutSeconds & 0xFF); bytes[4] = (byte)(TimeoutSeconds >> 8);
            bytes[5] = Handler; bytes[6] = Result; bytes[7] = Offset;
            Buffer.BlockCopy(body, 0, bytes, 8, body.Length);
            return bytes;
        }
    }

    // An FI message: its bytes (header first), copied out of the library's buffer.
    public class Message
    {
        public byte[] Bytes { get; }
        public FiHeader Header { get; }
        public Message(byte[] bytes)
        {
            Bytes = bytes;
            Header = FiHeader.Parse(bytes);
        }
        public byte[] Body
        {
            get {
                var body = new byte[Bytes.Length - 8];
                Buffer.BlockCopy(Bytes, 8, body, 0, body.Length);
                return body;
            }
        }
        public string BodyText { get { return Encoding.ASCII.GetString(Bytes, 8, Bytes.Length - 8); } }
    }

    public class Response : Message
    {
        public Response(byte[] bytes) : base(bytes) {}
        public bool Ok { get { return Header.Result == 0; } }
        // The generic error of a failed response (code and text), or null.
        public Tuple<byte, string> Error
        {
            get {
                if (Ok || Bytes.Length < 13) return null;
                int n = BitConverter.ToInt32(Bytes, 9);
                if (n < 0 || n > Bytes.Length - 13) return null;
                return Tuple.Create(Bytes[8], Encoding.ASCII.GetString(Bytes, 13, n));
            }
        }
    }

    public class EventReceivedEventArgs : EventArgs
    {
        public ushort Source { get; }
        public Message Message { get; }
        public EventReceivedEventArgs(ushort source, Message message)
        {
            Source = source;
            Message = message;
        }
    }

    public class StateChangedEventArgs : EventArgs
    {
        // The new local address; 0: the link is down.
        public ushort LocalAddress { get; }
        public StateChangedEventArgs(ushort address) { LocalAddress = address; }
    }

    public class TraceEventArgs : EventArgs
    {
        public uint Level { get; }
        public ushort Code { get; }
        public byte[] Record { get; }
        public TraceEventArgs(uint level, ushort code, byte[] record)
        {
            Level = level;
            Code = code;
            Record = record;
        }
        // The text of the record (28-byte header, blob length, string length, text).
        public string Text
        {
            get {
                if (Record.Length < 36) return "";
                int n = BitConverter.ToInt32(Record, 32);
                if (n < 0 || n > Record.Length - 36) return "";
                return Encoding.ASCII.GetString(Record, 36, n).TrimEnd('\r', '\n');
            }
        }
    }

    // A packet seen by a raw handler; set Replacement to have its bytes copied over the
    // packet from byte 0.
    public class RawPacketEventArgs : EventArgs
    {
        public byte[] Packet { get; }
        public byte[] Replacement { get; set; }
        public RawPacketEventArgs(byte[] packet) { Packet = packet; }
    }
}
