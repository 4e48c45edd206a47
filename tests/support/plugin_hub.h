// A hub on a loopback port that serves the plugin manifest and plugin files a
// test puts in it, recording every request; and the manifest entries and
// panel archives those tests build.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "plugins/installers.h"
#include "support/http_server.h"

namespace testsupport {

struct PluginHub {
    std::mutex m;
    std::map<std::string, HttpResponse> files;
    std::vector<HttpRequest> seen;
    HttpServer server{[this](const HttpRequest& r) { return serve(r); }};

    // The hub address with a trailing "/", as a user may type it.
    std::string url() const { return server.base_url() + "/"; }
    void put(const std::string& path, std::string body, int status = 200);
    void manifest(const std::vector<nlohmann::json>& entries);
    std::vector<HttpRequest> requests();

  private:
    HttpResponse serve(const HttpRequest& r);
};

inline const std::string kPanelDest =
    "~/Library/Application Support/Adobe/CEP/extensions/com.sabrook.panel";

// One manifest entry whose digest is that of `bytes`; host_name is
// host + " app".
nlohmann::json plugin_entry(const std::string& host, const std::string& version,
                            const std::string& artifact, const std::string& bytes,
                            nlohmann::json install);
// Unpacks a folder to kPanelDest and turns on PlayerDebugMode first.
nlohmann::json folder_install();
// Through Adobe's installer agent under the installer name `name`.
nlohmann::json upia_install(const std::string& name);

// A host application found in `apps_dir`: NAME.app with version 25.0.
void host_app(const std::filesystem::path& apps_dir, const std::string& name);

// A ZIP holding com.sabrook.panel/index.html with `text` (and a resource-fork
// folder the installer must skip), built in `work`; returns its bytes.
std::string panel_zip(const std::filesystem::path& work, const std::string& text);

}  // namespace testsupport
