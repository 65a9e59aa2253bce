// An FI message body as the FI layer reads it: the FI header, then (for error responses)
// the generic error behind the header's offset. Parsed records must write back to the
// bytes they came from.
#include <cstring>

#include "FuzzSupport.h"
#include "wire/FiHeader.h"
#include "wire/GenericError.h"

using namespace OrvProtocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TopStream stream = fuzz::receivedStream(data, size);
    try {
        FiHeader header;
        header.ParseBinaryStream(stream);
        TopStream out(FiHeader::kSize);
        header.WriteBinaryStream(out);
        FUZZ_CHECK(std::memcmp(out.GetBuffer(), data, FiHeader::kSize) == 0);
        FUZZ_CHECK(GetMessageTypeName(header.messageType)[0] != 0);
        FUZZ_CHECK(GetResultName(header.result)[0] != 0);

        stream.MovePos(header.offset);
        const uint32_t start = stream.GetPos();
        GenericError error;
        error.ParseBinaryStream(stream);
        const uint32_t end = stream.GetPos();
        FUZZ_CHECK(end <= stream.GetUsedSize());
        FUZZ_CHECK(error.message.size() == end - start - 5);

        TopStream again(end - start);
        error.WriteBinaryStream(again);
        FUZZ_CHECK(again.GetUsedSize() == end - start);
        FUZZ_CHECK(std::memcmp(again.GetBuffer(), data + start, end - start) == 0);
    } catch (const TopStreamException&) {
        // malformed: reported and dropped by the layer
    }
    return 0;
}
