/*
 * Builds the window shell's fixed configuration. `package_info` copies name and version fields
 * from the version constants. `embedded_app_context` sets the window geometry and routes asset
 * requests to one process-wide AssetTable over the generated files. It builds the content security
 * policy by appending the generated script hashes to the base policy's script-src.
 */
#include "quirn/app/assets.hpp"

#include "quirn/app/asset_table.hpp"
#include "quirn/base/version.hpp"

namespace quirn::app {

namespace {

// Its script-src is the directive that extend_script_src extends; the policy test expects this
// exact text followed by the script hash.
constexpr std::string_view base_policy = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'";

}  // namespace

PackageInfo package_info() {
    PackageInfo info;
    info.product_name = "Quirn Support";
    info.version = std::string(version::kVersion);
    info.version_major = version::kMajor;
    info.version_minor = version::kMinor;
    info.version_patch = version::kPatch;
    info.identifier = std::string(version::kAppIdentifier);
    info.package_name = "telk-support-client";
    return info;
}

shell::AppContext embedded_app_context() {
    // One table for the whole process: it owns the unpacked bytes that the lookups hand out.
    static const AssetTable table(generated::page_files());

    shell::AppContext ctx;
    ctx.scheme = "quirn";
    ctx.window.label = "main";
    ctx.window.title = "Quirn Support";
    ctx.window.width = 420;
    ctx.window.height = 640;
    ctx.window.min_width = 400;
    ctx.window.min_height = 560;
    ctx.window.centered = true;
    ctx.window.resizable = true;
    ctx.window.maximizable = false;
    // The lambda captures nothing: `table` is a function-local static, so every context returned
    // here reads the same table and its cached bodies.
    ctx.assets = [](std::string_view path) { return table.lookup(path); };
    ctx.content_security_policy = extend_script_src(base_policy, generated::page_script_sources());
    const auto icon = generated::icon_png();
    // The icon bytes are copied into a string owned by the context.
    ctx.icon_png = std::string(reinterpret_cast<const char*>(icon.data()), icon.size());
    return ctx;
}

}  // namespace quirn::app
