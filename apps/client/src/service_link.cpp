// The client of the service worker's IPC, used while `service_mode` is set.
#include "quirn/app/service_link.hpp"

#include "quirn/base/json.hpp"
#include "quirn/service/service_ipc.hpp"
#include "quirn/service/win_service.hpp"

namespace quirn::app::service_link {

namespace asio = boost::asio;
namespace ipc = quirn::service_ipc;

namespace {

// Maps each StateRequest alternative one to one onto its IPC command. The static_assert in the
// last branch makes an unmapped new alternative fail to compile.
ipc::IpcCommand to_command(StateRequest request) {
    return std::visit(
        [](auto&& r) -> ipc::IpcCommand {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, GetState>) {
                return ipc::IpcCommand::GetState{};
            } else if constexpr (std::is_same_v<R, SetReadOnly>) {
                return ipc::IpcCommand::SetReadOnly{r.read_only};
            } else if constexpr (std::is_same_v<R, RespondSessionRequest>) {
                // The request id can be moved out because the whole request is moved into
                // std::visit.
                return ipc::IpcCommand::RespondSessionRequest{std::move(r.request_id), r.accepted};
            } else if constexpr (std::is_same_v<R, DisconnectViewers>) {
                return ipc::IpcCommand::DisconnectViewers{};
            } else if constexpr (std::is_same_v<R, ClearLogs>) {
                return ipc::IpcCommand::ClearLogs{};
            } else if constexpr (std::is_same_v<R, MarkChatRead>) {
                return ipc::IpcCommand::MarkChatRead{};
            } else {
                static_assert(std::is_same_v<R, TriggerUpdate>);
                return ipc::IpcCommand::TriggerUpdate{};
            }
        },
        std::move(request));
}

}  // namespace

asio::awaitable<Result<state::SessionSnapshot>> expect_state(StateRequest request) {
    ipc::IpcCommand command = to_command(std::move(request));
    // A default-constructed target.
    ipc::IpcTarget target;
    // Errors and unexpected replies are handled inside ipc_expect_state; its result is returned
    // unchanged.
    co_return co_await ipc::ipc_expect_state(std::move(command), std::move(target));
}

asio::awaitable<Result<std::vector<state::LogEntry>>> get_logs() {
    ipc::IpcTarget target;
    auto logs = co_await ipc::remote::get_logs(std::move(target));
    // The failure's detail is dropped: every error yields the same fixed message.
    if (!logs) co_return Error("Service-Protokoll nicht verfügbar");
    co_return std::move(*logs);
}

asio::awaitable<Result<std::vector<proto::ChatMessage>>> get_chat() {
    ipc::IpcTarget target;
    // get_chat and send_chat hand back the IPC result unchanged, errors included, unlike get_logs.
    co_return co_await ipc::remote::get_chat(std::move(target));
}

asio::awaitable<Result<std::vector<proto::ChatMessage>>> send_chat(std::string text) {
    ipc::IpcTarget target;
    co_return co_await ipc::remote::send_chat(std::move(text), std::move(target));
}

namespace {

// One call whose answer should be a configuration: a failed call gives its outermost message, an error reply its
// message unchanged, any other reply "Unerwartete Service-Antwort: <debug form>".
asio::awaitable<Result<config::ClientConfig>> expect_config(ipc::IpcCommand command) {
    // Unlike the calls above, these go through call_service_ipc with an explicit endpoint and a
    // default IpcTiming.
    std::filesystem::path endpoint = win_service::service_ipc_path();
    ipc::IpcTiming timing;
    auto reply = co_await ipc::call_service_ipc(std::move(endpoint), std::move(command), timing);
    if (!reply) co_return Error(reply.error().outermost());
    if (auto* config = reply->get_if<ipc::IpcReply::Config>()) co_return std::move(config->config);
    if (auto* failed = reply->get_if<ipc::IpcReply::Error>()) co_return Error(failed->message);
    co_return Error("Unerwartete Service-Antwort: " + reply->fmt());
}

}  // namespace

asio::awaitable<Result<config::ClientConfig>> get_config() {
    ipc::IpcCommand command = ipc::IpcCommand::GetConfig{};
    co_return co_await expect_config(std::move(command));
}

// The caller gets the configuration from the worker's reply, not next itself.
asio::awaitable<Result<config::ClientConfig>> save_config(config::ClientConfig next) {
    ipc::IpcCommand command = ipc::IpcCommand::SaveServiceConfig{std::move(next)};
    co_return co_await expect_config(std::move(command));
}

}  // namespace quirn::app::service_link
