/*
 * Serves canned answers by path and builds the fixtures those answers carry. serve() is the
 * server's callback and shares `files` and `seen` with put() and requests() under the mutex. A
 * test usually makes an archive, puts its bytes under a path and lists them with plugin_entry() in
 * the manifest.
 */
#include "support/plugin_hub.h"

#include "support/paths.h"
#include "support/plugin_tools.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace testsupport {

HttpResponse PluginHub::serve(const HttpRequest& r) {
    std::lock_guard lock(m);
    // Recorded before the look-up, so requests answered with 404 are seen too.
    seen.push_back(r);
    auto it = files.find(r.target);
    if (it == files.end()) return HttpResponse{404, {}, "not here"};
    return it->second;
}

void PluginHub::put(const std::string& path, std::string body, int status) {
    std::lock_guard lock(m);
    files[path] = HttpResponse{status, {}, std::move(body)};
}

void PluginHub::manifest(const std::vector<json>& entries) {
    // put() takes the mutex, which is not recursive, so it must not be held here.
    put("/updates/plugins/manifest.json", json{{"version", "1"}, {"plugins", entries}}.dump());
}

std::vector<HttpRequest> PluginHub::requests() {
    std::lock_guard lock(m);
    return seen;
}

json plugin_entry(const std::string& host, const std::string& version, const std::string& artifact,
                  const std::string& bytes, json install) {
    // The digest comes from `bytes`, not from what put() serves; giving the two different content
    // makes a download that fails its digest.
    return {{"host", host},
            {"host_name", host + " app"},
            {"version", version},
            {"artifact", artifact},
            {"sha256", plugins::sha256_hex(bytes)},
            {"install", std::move(install)}};
}

json folder_install() {
    return {
        {"method", "extract-folder"},
        {"macos",
         {{"dest", kPanelDest},
          {"prerequisite", {"defaults", "write", "com.adobe.CSXS.11", "PlayerDebugMode", "1"}}}}};
}

json upia_install(const std::string& name) {
    // The JSON library makes an object of a list of pairs that start with a string; the command
    // has three strings and so stays an array.
    return {{"method", "upia"},
            {"macos", {{"uninstall", {std::string(plugins::UPIA_AGENT), "--remove", name}}}}};
}

void host_app(const fs::path& apps_dir, const std::string& name) {
    write_file(apps_dir / (name + ".app/Contents/Info.plist"),
               "<plist><dict><key>CFBundleShortVersionString</key><string>25.0</string>"
               "</dict></plist>");
}

std::string panel_zip(const fs::path& work, const std::string& text) {
    fs::remove_all(work / "src");
    write_file(work / "src/com.sabrook.panel/index.html", text);
    write_file(work / "src/__MACOSX/com.sabrook.panel/._index.html", "fork");
    // zip adds to an archive that exists, so files from an earlier call would stay in it.
    fs::remove(work / "panel.zip");
    // Run from inside src so that the names in the archive start at com.sabrook.panel.
    sh("cd '" + (work / "src").string() + "' && zip -qry ../panel.zip com.sabrook.panel __MACOSX");
    return read_file(work / "panel.zip");
}

}  // namespace testsupport
