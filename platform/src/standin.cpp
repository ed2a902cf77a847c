#include "quirn/platform/standin.hpp"

#include "quirn/base/json.hpp"
#include "quirn/base/utf8.hpp"
#include "quirn/platform/files.hpp"

#include <spdlog/spdlog.h>

#include <cstdlib>

namespace quirn::platform::standin::file {

// A JSON number of any form, integer or not.
struct Number {
    double value = 0;
};

}  // namespace quirn::platform::standin::file

namespace quirn::json {

template <>
struct Codec<platform::standin::file::Number> {
    using Number = platform::standin::file::Number;
    static Fail read(const Value& v, Number& out) {
        switch (v.kind()) {
            // Integers are widened to double, so values beyond 2^53 may be rounded. Any non-number
            // kind is a type error reported as f64.
            case Kind::Int: out.value = static_cast<double>(v.integer()); return {};
            case Kind::UInt: out.value = static_cast<double>(v.unsigned_value()); return {};
            case Kind::Double: out.value = v.number(); return {};
            default: return invalid_type(v, "f64");
        }
    }
    // std::to_string prints six decimals, so 1.5 is written as 1.500000.
    static void write(std::string& out, const Number& n) { out += std::to_string(n.value); }
    static void debug(std::string& out, const Number& n) { out += std::to_string(n.value); }
};

}  // namespace quirn::json

namespace quirn::platform::standin::file {

struct DisplayEntry {
    std::uint32_t id = 0;
    Number x;
    Number y;
    Number width;
    Number height;
};
QUIRN_RECORD(DisplayEntry, (id, x, y, width, height))
[[maybe_unused]] constexpr bool json_has_default(const DisplayEntry*, std::string_view key) {
    return key == "x" || key == "y";
}

struct StateFile {
    std::optional<std::vector<DisplayEntry>> displays;
    std::optional<std::uint32_t> main_display;
    bool display_query_fails = false;
    // Screen recording and accessibility count as granted unless the file says false.
    bool screen_recording = true;
    bool accessibility = true;
    bool accessibility_prompt_unavailable = false;
};
QUIRN_RECORD(StateFile, (displays, main_display, display_query_fails, screen_recording, accessibility,
                         accessibility_prompt_unavailable))
QUIRN_ALL_DEFAULTED(StateFile)

}  // namespace quirn::platform::standin::file

namespace quirn::platform::standin {

std::optional<State> load_state() {
    const char* path = std::getenv(kStateVariable);
    // An unset or empty variable is not a failure; it gives the default State.
    if (path == nullptr || *path == '\0') return State{};

    const auto text = read_file(path);
    if (!text) {
        spdlog::warn("macos stand-in state unreadable path={} error={}", utf8::make_valid(path), text.error().full());
        return std::nullopt;
    }
    auto parsed = json::read<file::StateFile>(*text);
    if (!parsed) {
        spdlog::warn("macos stand-in state invalid path={} error={}", utf8::make_valid(path), parsed.error().full());
        return std::nullopt;
    }

    const file::StateFile content = std::move(parsed).value();
    State state;
    // Only a file that lists displays replaces the default list; an empty array leaves no
    // displays.
    if (content.displays) {
        state.displays.clear();
        for (const auto& d : *content.displays)
            state.displays.push_back(Display{d.id, d.x.value, d.y.value, d.width.value, d.height.value});
    }
    // Without main_display, the first display of the resulting list is main, or 0 when there is
    // none; displays with ids 4 and 7 give main 4.
    state.main_display = content.main_display.value_or(state.displays.empty() ? 0 : state.displays.front().id);
    state.display_query_fails = content.display_query_fails;
    state.screen_recording = content.screen_recording;
    state.accessibility = content.accessibility;
    state.accessibility_prompt_unavailable = content.accessibility_prompt_unavailable;
    return state;
}

}  // namespace quirn::platform::standin
