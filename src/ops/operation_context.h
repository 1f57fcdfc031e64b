#pragma once

#include <optional>
#include <string>

#include "index/index_db.h"
#include "project/project.h"

namespace corvane {

// On whose behalf an operation runs.
struct Actor {
  enum class Kind { Ui, Cli, Mcp, Plugin };

  Kind kind = Kind::Cli;
  // The MCP client's name or the plugin's id; empty for Ui and Cli.
  std::string name;

  static Actor ui() { return Actor{Kind::Ui, {}}; }
  static Actor cli() { return Actor{Kind::Cli, {}}; }
  static Actor mcp(std::string client) { return Actor{Kind::Mcp, std::move(client)}; }
  static Actor plugin(std::string id) { return Actor{Kind::Plugin, std::move(id)}; }

  // "ui", "cli", "mcp:<client>" or "plugin:<id>".
  std::string audit_label() const;

  friend bool operator==(const Actor&, const Actor&) = default;
};

// What every operation slot receives. Copies share the index connection.
struct OpContext {
  Actor actor;
  Project project;
  index::IndexHandle index;
};

// Per-call options of the runner.
struct RunOptions {
  std::optional<std::string> idempotency_key;
  bool preview = false;
};

}  // namespace corvane
