#pragma once

#include <string>

#include "common/record.h"

namespace corvane {

// The undo records of the audit log, kept as its entries' compact JSON. They sit below the index
// because the index reads the earlier text of "task.update" entries back (see
// index/status_history.h); the operations that write and undo them are in ops/undo.h.

// Undo record of a created file: remove it.
struct UndoCreate {
  std::string path;

  template <class V>
  static void describe(V& v) {
    v.record("UndoCreate");
    v.field("path", &UndoCreate::path);
  }
  friend bool operator==(const UndoCreate&, const UndoCreate&) = default;
};

// Undo record of a changed file: write the earlier text back.
struct UndoUpdate {
  std::string path;
  std::string before;

  template <class V>
  static void describe(V& v) {
    v.record("UndoUpdate");
    v.field("path", &UndoUpdate::path);
    v.field("before", &UndoUpdate::before);
  }
  friend bool operator==(const UndoUpdate&, const UndoUpdate&) = default;
};

// Undo record of a removed file: write the removed text back.
struct UndoDelete {
  std::string path;
  std::string before;

  template <class V>
  static void describe(V& v) {
    v.record("UndoDelete");
    v.field("path", &UndoDelete::path);
    v.field("before", &UndoDelete::before);
  }
  friend bool operator==(const UndoDelete&, const UndoDelete&) = default;
};

}  // namespace corvane
