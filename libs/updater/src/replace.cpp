#include "quirn/updater/replace.hpp"

#include "update_files.hpp"

#include "quirn/base/utf8.hpp"
#include "quirn/platform/files.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace quirn::updater {

namespace {

namespace fs = std::filesystem;

using detail::ToolStreams;
using platform::Tool;

// The relaunch returns as soon as the new instance has started.
constexpr std::chrono::milliseconds kRelaunchLimit = std::chrono::minutes(1);

std::string bundle_name(const fs::path& bundle) {
    const std::string name = bundle.filename().native();
    return utf8::is_valid(name) ? name : "Quirn Support.app";
}

// The replacement folders beside the installed bundle.
struct Siblings {
    fs::path fresh;     // ".<name>.new"
    fs::path previous;  // ".<name>.old"
};

Siblings siblings_of(const fs::path& bundle) {
    const fs::path parent = bundle.parent_path();
    const std::string name = bundle_name(bundle);
    return {parent / ("." + name + ".new"), parent / ("." + name + ".old")};
}

std::string shown(const fs::path& path) { return utf8::make_valid(path.native()); }

bool path_missing(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Puts ".<name>.new" in the installed bundle's place and the previous bundle at ".<name>.old".
Result<void> swap_in(const fs::path& bundle, const Siblings& siblings, const BundleMoves& moves) {
    auto exchanged = moves.exchange(siblings.fresh, bundle);
    if (!exchanged) {
        // Nothing moved. Without a new bundle it is the activation that failed, as with the two renames.
        if (path_missing(siblings.fresh))
            return Error::with_cause("Neues App-Bundle konnte nicht aktiviert werden", std::move(exchanged).error());
        return Error::with_cause("Bestehende App konnte nicht verschoben werden", std::move(exchanged).error());
    }
    if (*exchanged == platform::Exchange::Swapped) {
        // The new bundle is installed; the previous one lies at ".<name>.new" until it is renamed.
        if (auto kept = moves.rename(siblings.fresh, siblings.previous); !kept) {
            spdlog::warn("update previous bundle not renamed path={} target={} err={}", shown(siblings.fresh),
                         shown(siblings.previous), kept.error().full());
        }
        return ok();
    }

    // Without the exchange the installed path is missing between the two renames.
    if (auto moved = moves.rename(bundle, siblings.previous); !moved)
        return Error::with_cause("Bestehende App konnte nicht verschoben werden", std::move(moved).error());
    if (auto activated = moves.rename(siblings.fresh, bundle); !activated) {
        if (auto back = moves.rename(siblings.previous, bundle); !back) {
            spdlog::error("update roll-back failed, previous bundle left at path={} bundle={} err={}",
                          shown(siblings.previous), shown(bundle), back.error().full());
        }
        detail::remove_tree(siblings.fresh);
        return Error::with_cause("Neues App-Bundle konnte nicht aktiviert werden", std::move(activated).error());
    }
    return ok();
}

// The start-up clean-up beside the installed bundle. A missing bundle path means a swap was cut short between its
// renames: the previous bundle is put back rather than removed, and nothing is removed while the path stays missing.
void clean_siblings(const fs::path& bundle, const BundleMoves& moves) {
    const Siblings siblings = siblings_of(bundle);
    if (path_missing(bundle)) {
        if (path_missing(siblings.previous)) return;
        if (auto restored = moves.rename(siblings.previous, bundle); !restored) {
            spdlog::error("update previous bundle not restored path={} bundle={} err={}", shown(siblings.previous),
                          shown(bundle), restored.error().full());
            return;
        }
        spdlog::warn("update previous bundle restored path={} bundle={}", shown(siblings.previous), shown(bundle));
    }
    detail::remove_tree(siblings.previous);
    detail::remove_tree(siblings.fresh);
}

bool older_than(const struct stat& st, std::chrono::system_clock::time_point cutoff) {
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return modified < cutoff;
}

}  // namespace

Result<void> apply_prepared_update_and_relaunch(PreparedUpdate prepared, std::string relay_url, bool read_only,
                                                std::string device_id) {
    return apply_prepared_update_and_relaunch_with(std::move(prepared), std::move(relay_url), read_only,
                                                   std::move(device_id), BundleMoves{});
}

Result<void> apply_prepared_update_and_relaunch_with(PreparedUpdate prepared, std::string relay_url, bool read_only,
                                                     std::string device_id, const BundleMoves& moves) {
    QUIRN_TRY(const fs::path bundle, find_macos_app_bundle());
    const fs::path parent = bundle.parent_path();
    if (parent.empty() || parent == bundle) return Error("Übergeordneter Ordner der App nicht gefunden");
    const Siblings siblings = siblings_of(bundle);
    detail::remove_tree(siblings.fresh);
    detail::remove_tree(siblings.previous);

    auto copied = detail::run_tool(Tool::Ditto, {prepared.staged_app.string(), siblings.fresh.string()},
                                   ToolStreams::Inherit);
    if (!copied) {
        return Error::with_cause("Update-Bundle konnte nicht in Zielordner vorbereitet werden",
                                 std::move(copied).error());
    }
    if (!copied->success()) {
        detail::remove_tree(siblings.fresh);
        return Error("Vorbereitung des neuen App-Bundles fehlgeschlagen");
    }

    QUIRN_CHECK(swap_in(bundle, siblings, moves));

    (void)detail::run_tool(Tool::Xattr, {"-dr", "com.apple.quarantine", bundle.string()}, ToolStreams::Inherit);

    std::vector<std::string> argv{platform::tool_program(Tool::Open),
                                  "-n",
                                  "-a",
                                  bundle.string(),
                                  "--args",
                                  "--relay",
                                  std::move(relay_url),
                                  "--device-id",
                                  std::move(device_id),
                                  "--just-updated",
                                  prepared.version};
    if (!read_only) argv.emplace_back("--control");
    // The launcher is waited for: it ends once the new instance runs, and a launcher that fails means there is no
    // new instance, so the caller must keep this one.
    auto launched = platform::run_inheriting(argv, platform::RunLimits{.max_output = 0, .timeout = kRelaunchLimit});
    if (!launched) {
        return Error::with_cause("Aktualisierte App konnte nicht neu gestartet werden", std::move(launched).error());
    }
    if (!launched->success()) {
        return Error::with_cause("Aktualisierte App konnte nicht neu gestartet werden",
                                 Error(launched->status.to_string()));
    }

    detail::remove_tree(prepared.work_dir);
    return ok();
}

void cleanup_old_update_artifacts() {
    const auto now = std::chrono::system_clock::now();
    // Before the epoch plus the age limit there is no cut-off to compute.
    cleanup_old_update_artifacts(now.time_since_epoch() >= kWorkFolderMaxAge ? std::optional(now) : std::nullopt);
}

void cleanup_old_update_artifacts(std::optional<std::chrono::system_clock::time_point> now) noexcept {
    cleanup_old_update_artifacts_with(now, BundleMoves{});
}

void cleanup_old_update_artifacts_with(std::optional<std::chrono::system_clock::time_point> now,
                                       const BundleMoves& moves) noexcept {
    try {
        if (auto bundle = find_macos_app_bundle()) {
            const fs::path parent = bundle->parent_path();
            if (!parent.empty() && parent != *bundle) clean_siblings(*bundle, moves);
        }

        std::optional<std::chrono::system_clock::time_point> cutoff;
        if (now) cutoff = *now - kWorkFolderMaxAge;
        std::vector<fs::path> stale;
        std::error_code ec;
        for (fs::directory_iterator it(platform::temp_directory(), ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path& entry = it->path();
            if (!utf8::make_valid(entry.filename().native()).starts_with("quirn-update-")) continue;
            struct stat st {};
            if (!cutoff || ::lstat(entry.c_str(), &st) != 0 || older_than(st, *cutoff)) stale.push_back(entry);
        }
        for (const fs::path& entry : stale) detail::remove_tree(entry);
    } catch (...) {
        // Best effort: nothing here may keep the program from starting.
    }
}

}  // namespace quirn::updater
