// Shared pieces of the service, install, uninstall and menu end-to-end tests:
// store texts, the menu text and expected output fragments.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "realm/assets.h"
#include "support/archive_builder.h"
#include "support/fixture.h"
#include "support/https_server.h"

namespace portvane::testing {

// One rule object in compact JSON.
inline std::string RuleJson(int64_t listen_port, bool enabled,
                            const std::string& remote_host = "10.0.0.2", int64_t remote_port = 443,
                            bool tcp = true) {
  return "{\"id\":\"" + std::to_string(listen_port) +
         "\",\"listen_host\":\"0.0.0.0\",\"listen_port\":" + std::to_string(listen_port) +
         ",\"remote_host\":\"" + remote_host + "\",\"remote_port\":" + std::to_string(remote_port) +
         ",\"tcp\":" + (tcp ? "true" : "false") +
         ",\"udp\":true,\"enabled\":" + (enabled ? "true" : "false") + "}";
}

// A whole store with the given rule objects.
inline std::string StoreJson(const std::vector<std::string>& rules) {
  std::string joined;
  for (const auto& rule : rules) joined += (joined.empty() ? "" : ",") + rule;
  return "{\"version\":1,\"defaults\":{\"listen_host\":\"0.0.0.0\",\"tcp\":true,\"udp\":true,"
         "\"log_level\":\"warn\"},\"rules\":[" +
         joined + "]}\n";
}

// The store that a first command creates.
inline const std::string kDefaultStore =
    "{\n  \"version\": 1,\n  \"defaults\": {\n    \"listen_host\": \"0.0.0.0\",\n    \"tcp\": "
    "true,\n"
    "    \"udp\": true,\n    \"log_level\": \"warn\"\n  },\n  \"rules\": []\n}\n";

// The menu with its prompt, as printed before every choice.
inline const std::string kMenu =
    "\nRealm 管理器\n\n1. 查看转发规则\n2. 添加转发规则\n3. 删除转发规则\n4. 修改转发规则\n"
    "5. 启用规则\n6. 禁用规则\n7. 查看服务状态\n8. 重启 realm\n9. 更新 realm\n10. 卸载\n0. 退出\n"
    "\n请选择: ";

inline const std::string kRootError = "请使用 root 用户运行";

// A fixture whose realm release area is a local HTTPS server trusted
// through SSL_CERT_FILE; nothing is served until a test asks.
class ReleaseE2E : public E2E {
 protected:
  void SetUp() override {
    E2E::SetUp();
    server_ = std::make_unique<HttpsServer>(Path("https"));
    SetEnv("PORTVANE_REALM_RELEASE_BASE", server_->BaseUrl());
    SetEnv("SSL_CERT_FILE", server_->CaFile());
  }
  void TearDown() override {
    server_.reset();
    E2E::TearDown();
  }

  // The assets this build tries, in order.
  static std::vector<std::string> Assets() {
    auto assets = realm::RealmAssetCandidates(realm::BuildArch());
    EXPECT_TRUE(assets.has_value());
    return assets.value_or(std::vector<std::string>{});
  }
  static std::string AssetPath(const std::string& asset) {
    return "/releases/download/v2.9.4/" + asset;
  }
  // Serves, as the first asset, an archive whose realm is a script that
  // answers --version; returns the script.
  std::string ServeRealm(const std::string& tag = "v2.9.4") {
    const std::string script = "#!/bin/sh\necho 'realm " + tag + "'\n";
    server_->ServeBytes(
        AssetPath(Assets().at(0)),
        ArchiveBuilder().Dir("realm-dist/").File("realm-dist/realm", script).TarGz());
    return script;
  }
  HttpsServer& server() { return *server_; }

 private:
  std::unique_ptr<HttpsServer> server_;
};

}  // namespace portvane::testing
