#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mcp/server.h"
#include "ops/op_fixture.h"

namespace corvane::testing {

// A fresh project served by one MCP session whose client is "test", with a plugins folder of
// the test's own.
class McpFixture : public OpFixture {
 protected:
  void SetUp() override {
    OpFixture::SetUp();
    OpContext ctx = *ctx_;
    ctx.actor = Actor::mcp("test");
    session_.emplace(std::move(ctx));
  }

  // The reply line to one request line, or "<none>".
  std::string reply(std::string_view line) {
    auto r = session_->handle_line(line);
    return r ? *r : "<none>";
  }

  // The "result" of a request that must succeed.
  json::Value result(std::string_view method, json::Value params = nullptr) {
    json::Value req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", std::string(method)}};
    if (!params.is_null()) req["params"] = std::move(params);
    auto text = reply(json::to_compact(req));
    auto v = json::parse(text);
    if (!v || !v->contains("result")) {
      ADD_FAILURE() << method << ": " << text;
      return {};
    }
    return (*v)["result"];
  }

  // Writes a plugin folder with its manifest; `disabled` adds the ".disabled" entry.
  void add_plugin(std::string_view id, std::string_view manifest, bool disabled = false) {
    plugins_.write(std::string(id) + "/plugin.json", manifest);
    if (disabled) plugins_.write(std::string(id) + "/.disabled", "");
  }

  TempDir plugins_;
  ScopedEnv plugins_env_{"CORVANE_PLUGINS_DIR", path_text(plugins_.path())};
  std::optional<mcp::server::Session> session_;
};

}  // namespace corvane::testing
