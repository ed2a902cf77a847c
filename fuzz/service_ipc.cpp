// The service IPC client reads the endpoint file and the worker's reply line; the worker reads request lines from
// any local program. Whatever they hold, nothing crashes, and an accepted record written back reads as the same.
#include "quirn/service/service_ipc.hpp"
#include "require.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace ipc = quirn::service_ipc;

namespace {

template <class T, class Read>
void check(std::string_view text, Read read) {
    auto value = read(text);
    if (!value) return;
    auto again = read(ipc::to_json(*value));
    FUZZ_REQUIRE(again && *again == *value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check<ipc::IpcEndpointInfo>(text, ipc::read_endpoint_info);
    check<ipc::IpcRequestEnvelope>(text, ipc::read_request);
    if (auto reply = ipc::read_reply(text)) {
        (void)reply->fmt();
        auto again = ipc::read_reply(ipc::to_json(*reply));
        FUZZ_REQUIRE(again && *again == *reply && again->kind_name() == reply->kind_name());
    }
    return 0;
}
