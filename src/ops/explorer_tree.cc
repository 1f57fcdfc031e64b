/*
 * Builds trees of nodes out of a project's docs folder and its task, epic, sprint and milestone
 * files, and returns them as JSON from two operations. One recursive walker lists folders, and
 * callers hand it two callbacks that build the nodes, so order, link handling and loop checks are
 * the same in both trees. The entity sections take another path: each file is read, parsed, turned
 * into a node and sorted by lower-cased name. An entity file that cannot be read or parsed is left
 * out, while a docs folder that cannot be opened or listed fails the whole operation.
 */
#include "ops/explorer_tree.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <utility>

#include "common/file_id.h"
#include "common/unicode.h"
#include "ops/epic_ops.h"
#include "ops/planning.h"
#include "parser/planning_file.h"
#include "parser/task_file.h"
#include "store/fs.h"
#include "store/paths.h"
#include "store/root_dir.h"

// The docs tree and the workspace tree: one folder walk shared by both, and the entity sections
// of the workspace tree.
namespace corvane {

namespace fs = std::filesystem;
using explorer_ops::resolve_folder_path;

namespace {

// Folders nested deeper than this are listed without their children.
constexpr int kMaxTreeDepth = 64;

// What the walk knows of one listed entry.
struct Entry {
  std::string name;
  // Path below the walk's base, with "/" between the parts and none in front, as in
  // "guides/setup.md".
  std::string rel;
  fs::path path;
  bool is_dir = false;
  // Decides how a document is read later: a link goes through the docs folder, anything else
  // through the folder it was listed in.
  bool link = false;
  // Metadata following links; none when it cannot be read, or was not asked for.
  std::optional<struct stat> st;
};

// Lists `dir` recursively beneath the docs folder: `file` turns a non-folder entry into a node (or
// nothing), given the folder it was listed in; `folder` turns a folder entry and its children into
// a node. Folders come first, each group sorted by the lower-cased name, equal names in listing
// order. Links are followed only where they stay inside the docs folder: the listing leaves those
// leading out of it out, and those leading nowhere are skipped here. With Metadata::Yes every
// entry carries its metadata; otherwise only folders and links do (what the walk itself needs).
template <class Node, class FileFn, class FolderFn>
class TreeWalker {
 public:
  TreeWalker(const store::RootDir& docs, store::Metadata metadata, FileFn file, FolderFn folder)
      : docs_(docs), metadata_(metadata), file_(std::move(file)), folder_(std::move(folder)) {}

  // Lists one folder and calls itself for each subfolder, depth first. `rel` is the prefix for the
  // entries' paths, and `depth` is 0 for the starting folder. A listing that fails at any level is
  // passed up and ends the walk, so the caller never gets a partial tree.
  Result<std::vector<Node>> walk(const fs::path& dir, const std::string& rel, int depth) {
    auto listing = store::list_held_folder(docs_, dir, metadata_);
    if (!listing) return std::unexpected(std::move(listing.error()));
    std::vector<Entry> folders, files;
    for (store::FolderEntry& f : listing->entries) {
      if (f.kind == store::EntryKind::Nothing) continue;
      // A hidden folder is left out with everything beneath it, as it is never entered. The names
      // end up in JSON text, so those that are not UTF-8 are dropped.
      if (f.name.starts_with('.') || !unicode::is_valid_utf8(f.name)) continue;
      Entry e;
      // The name is moved out here, so the lines below must use e.name and not f.name.
      e.name = std::move(f.name);
      e.rel = rel.empty() ? e.name : rel + "/" + e.name;
      e.path = dir / e.name;
      e.link = f.link;
      e.st = f.st;
      // A folder's metadata tells the walk whether it is already on its path.
      if (f.kind == store::EntryKind::Folder && !e.st) {
        if (auto st = store::stat_in(docs_, e.path); st && *st) e.st = **st;
      }
      // Only an entry whose metadata was read counts as a folder, and the loop over folders relies
      // on this when it dereferences e.st. An entry listed as a folder but without metadata, or no
      // longer a directory by now, goes to the file callback.
      e.is_dir = f.kind == store::EntryKind::Folder && e.st && S_ISDIR(e.st->st_mode);
      (e.is_dir ? folders : files).push_back(std::move(e));
    }

    std::vector<Node> out;
    out.reserve(folders.size() + files.size());
    for (Entry& e : sorted(std::move(folders))) {
      const FileId id = FileId::of(*e.st);
      std::vector<Node> children;
      // A link back to a folder the walk is still inside would recurse without end. With
      // docs/a/loop leading to docs/a, "loop" gets a node but no children. Only the folders above
      // count, so a folder reached by two separate links is listed in full under both.
      const bool on_path = std::find(path_.begin(), path_.end(), id) != path_.end();
      // Listings run at depths 0 to 64; a folder found in the listing at depth 64 is not entered.
      if (!on_path && depth < kMaxTreeDepth) {
        path_.push_back(id);
        auto sub = walk(e.path, e.rel, depth + 1);
        // Popped before the error check, so that path_ is balanced on both ways out.
        path_.pop_back();
        if (!sub) return std::unexpected(std::move(sub.error()));
        children = std::move(*sub);
      }
      // A folder gets its node even when it is empty or was not entered.
      out.push_back(folder_(e, std::move(children)));
    }
    // The files are read through the folder they were listed in, each by its name alone.
    for (Entry& e : sorted(std::move(files))) {
      if (std::optional<Node> node = file_(listing->folder, e)) out.push_back(std::move(*node));
    }
    return out;
  }

  // The walk of `dir`, itself on the walk's path.
  Result<std::vector<Node>> walk_root(const fs::path& base, const fs::path& dir) {
    // If the metadata of `dir` cannot be read, the walk still starts, only without that folder on
    // its path; a link back to it is then entered once before the loop is noticed.
    if (auto st = store::stat_in(docs_, dir); st && *st) {
      path_.push_back(FileId::of(**st));
    }
    std::string rel;
    // With base docs and dir docs/guides the entries' paths begin with "guides/". Equal paths keep
    // an empty prefix, because lexically_relative would give "." and entries would read "./a.md".
    if (dir != base) rel = dir.lexically_relative(base).generic_string();
    return walk(dir, rel, 0);
  }

 private:
  // Sorts pairs of lower-cased name and index instead of the entries, so each name is converted
  // once and each entry moved once. Names "b", "A", "a" give the keys (b,0), (a,1), (a,2) and come
  // out as "A", "a", "b".
  static std::vector<Entry> sorted(std::vector<Entry> entries) {
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      keys.emplace_back(unicode::to_lower(entries[i].name), i);
    }
    // The comparison ignores the index, so equal keys rely on the stable sort to keep their order.
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Entry> out;
    out.reserve(entries.size());
    for (const auto& k : keys) out.push_back(std::move(entries[k.second]));
    return out;
  }

  // Held by reference: the docs folder must outlive the walker.
  const store::RootDir& docs_;
  store::Metadata metadata_;
  FileFn file_;
  FolderFn folder_;
  // Identities of the folders from the starting one down to the one being listed. Paths would not
  // do here, since links can give one folder many paths.
  std::vector<FileId> path_;
};

// Deduces the callback types, so that callers name only the node type, and uses a fresh walker,
// with an empty path, for each walk.
template <class Node, class FileFn, class FolderFn>
Result<std::vector<Node>> walk_tree(const store::RootDir& docs, store::Metadata metadata,
                                    const fs::path& base, const fs::path& dir, FileFn file,
                                    FolderFn folder) {
  TreeWalker<Node, FileFn, FolderFn> walker(docs, metadata, std::move(file), std::move(folder));
  return walker.walk_root(base, dir);
}

std::string instant_text(const struct timespec& t) {
  // tv_nsec stays below 1,000,000,000, so it fits in 32 bits.
  return Instant{static_cast<std::int64_t>(t.tv_sec), static_cast<std::uint32_t>(t.tv_nsec)}
      .to_offset();
}

std::optional<std::string> instant_or_none(const std::optional<Instant>& t) {
  if (!t) return std::nullopt;
  return t->to_offset();
}

// An absent value becomes an explicit null, so the metadata objects have the same keys whether or
// not the value is set.
json::Value text_or_null(const std::optional<std::string>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

json::Value date_or_null(const std::optional<Date>& d) {
  return d ? json::Value(d->to_string()) : json::Value(nullptr);
}

// The text of an entity file beneath the project root; nothing when it cannot be read (a link
// leading out included) or is not UTF-8.
std::optional<std::string> entity_text(const store::RootDir& dir, const fs::path& p) {
  auto text = store::read_text(dir, p);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Same method as the walker's sort, applied to finished nodes. The key is the name shown in the
// tree, which for an entity is its title or name and not its file name.
void sort_by_name(std::vector<ExplorerNode>& nodes) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i)
    keys.emplace_back(unicode::to_lower(nodes[i].name), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ExplorerNode> out;
  out.reserve(nodes.size());
  for (const auto& k : keys) out.push_back(std::move(nodes[k.second]));
  nodes = std::move(out);
}

// Fills what the four kinds of entity have in common; metadata and children are left to the
// caller. The size is the byte count of the text already read, so the file is not consulted again.
ExplorerNode entity_node(std::string name, std::string rel, ExplorerNodeKind kind, std::string id,
                         const std::string& text, const std::optional<Instant>& created,
                         const std::optional<Instant>& updated, std::optional<std::string> status) {
  ExplorerNode n;
  // Copied before the next line moves `name` away; the two lines cannot change places.
  n.title = name;
  n.name = std::move(name);
  n.rel_path = std::move(rel);
  n.kind = kind;
  n.id = std::move(id);
  n.size_bytes = text.size();
  n.created_at = instant_or_none(created);
  n.updated_at = instant_or_none(updated);
  n.status = std::move(status);
  return n;
}

// One node per task file that can be read and parsed. The path is built from the file's stem,
// unlike the other sections, which use the id.
std::vector<ExplorerNode> task_nodes(const store::RootDir& dir) {
  std::vector<ExplorerNode> out;
  for (const fs::path& p : store::walk_layout_folder(dir, "tasks")) {
    // The stem becomes part of a path in the JSON, hence the UTF-8 check before the file is even
    // read.
    const std::string stem = p.stem().native();
    if (stem.empty() || !unicode::is_valid_utf8(stem)) continue;
    std::optional<std::string> text = entity_text(dir, p);
    if (!text) continue;
    auto file = parser::parse_taskfile(*text, p);
    if (!file) continue;
    const TaskMetadata& m = file->metadata;
    ExplorerNode n = entity_node(m.title, "tasks/" + stem, ExplorerNodeKind::Task, m.id.str(),
                                 *text, m.created_at, m.updated_at, m.status.str());
    json::Value meta = json::Value::object();
    meta["priority"] = std::string(record::enum_name(m.priority));
    meta["story_points"] = m.story_points ? json::Value(*m.story_points) : json::Value(nullptr);
    meta["due"] = date_or_null(m.due);
    meta["start_date"] = date_or_null(m.start_date);
    meta["completed_at"] = text_or_null(instant_or_none(m.completed_at));
    meta["tags"] = m.tags;
    meta["assignees"] = m.assignees;
    meta["epic"] = text_or_null(m.epic);
    meta["sprint"] = text_or_null(m.sprint);
    // Dependencies and checklist items are given only as counts; the attachments also appear as
    // child nodes below.
    meta["depends_on_count"] = m.depends_on.size();
    meta["checklist_count"] = m.checklist.size();
    meta["attachment_count"] = m.attachments.size();
    n.metadata = std::move(meta);
    n.children = explorer_ops::attachment_nodes(m.id.str(), m.attachments);
    out.push_back(std::move(n));
  }
  sort_by_name(out);
  return out;
}

// Takes the whole context because the progress figures come from the task index, while the rest
// comes from the epic files. If the files cannot be listed the section is empty and no error is
// reported; sprints and milestones do the same.
std::vector<ExplorerNode> epic_nodes(const OpContext& ctx) {
  std::vector<ExplorerNode> out;
  auto files = store::list_epic_files(ctx.project.dir);
  if (!files) return out;
  for (const fs::path& p : *files) {
    std::optional<std::string> text = entity_text(ctx.project.dir, p);
    if (!text) continue;
    auto file = parser::parse_epicfile(*text, p);
    if (!file) continue;
    const EpicMetadata& m = file->metadata;
    ExplorerNode n = entity_node(m.name, "epics/" + m.id.str(), ExplorerNodeKind::Epic, m.id.str(),
                                 *text, m.created_at, m.updated_at, m.status);
    // Tasks are matched by the epic's name, not its id, so two epics of the same name show the
    // same counts.
    const epic_ops::EpicTaskCounts counts = epic_ops::count_epic_tasks(ctx.index, m.name);
    json::Value progress = json::Value::object();
    progress["total_tasks"] = counts.total;
    progress["done_tasks"] = counts.done;
    progress["progress_pct"] = planning::progress_pct(counts.done, counts.total);
    json::Value meta = json::Value::object();
    meta["color"] = text_or_null(m.color);
    meta["description"] = text_or_null(m.description);
    meta["progress"] = std::move(progress);
    n.metadata = std::move(meta);
    out.push_back(std::move(n));
  }
  sort_by_name(out);
  return out;
}

std::vector<ExplorerNode> sprint_nodes(const store::RootDir& dir) {
  std::vector<ExplorerNode> out;
  auto files = store::list_sprint_files(dir);
  if (!files) return out;
  // Read once, in UTC, so that all sprints are measured against the same day even if midnight
  // passes during the loop.
  const std::int64_t today = Date::today_utc().days_since_epoch();
  for (const fs::path& p : *files) {
    std::optional<std::string> text = entity_text(dir, p);
    if (!text) continue;
    auto file = parser::parse_sprintfile(*text, p);
    if (!file) continue;
    const SprintMetadata& m = file->metadata;
    ExplorerNode n = entity_node(m.name, "sprints/" + m.id.str(), ExplorerNodeKind::Sprint,
                                 m.id.str(), *text, m.created_at, m.updated_at, m.status);
    const std::int64_t start = m.start_date.days_since_epoch();
    const std::int64_t end = m.end_date.days_since_epoch();
    // Both end days count: 1 March to 14 March is 13 + 1 = 14 days. An end before the start is
    // clamped to a length of 1, so the total passed to progress_pct is at least 1.
    const std::int64_t total_days = std::max<std::int64_t>(end - start, 0) + 1;
    // For a sprint from 1 to 14 March, 5 March is day 5 and 20 March is held at day 14. Before the
    // start the day is 1 as well, and not_started tells that case from the real first day.
    const std::int64_t day = today < start ? 1 : std::min(today - start + 1, total_days);
    json::Value progress = json::Value::object();
    progress["day"] = day;
    progress["total_days"] = total_days;
    progress["progress_pct"] = planning::progress_pct(day, total_days);
    // Start and end day both belong to the sprint. As long as the end is not before the start,
    // exactly one of these three flags is true.
    progress["is_active"] = start <= today && today <= end;
    progress["is_overdue"] = today > end;
    progress["not_started"] = today < start;
    json::Value meta = json::Value::object();
    meta["start_date"] = m.start_date.to_string();
    meta["end_date"] = m.end_date.to_string();
    meta["progress"] = std::move(progress);
    n.metadata = std::move(meta);
    out.push_back(std::move(n));
  }
  sort_by_name(out);
  return out;
}

std::vector<ExplorerNode> milestone_nodes(const store::RootDir& dir) {
  std::vector<ExplorerNode> out;
  auto files = store::list_milestone_files(dir);
  if (!files) return out;
  for (const fs::path& p : *files) {
    std::optional<std::string> text = entity_text(dir, p);
    if (!text) continue;
    auto file = parser::parse_milestonefile(*text, p);
    if (!file) continue;
    const MilestoneMetadata& m = file->metadata;
    ExplorerNode n = entity_node(m.name, "milestones/" + m.id.str(), ExplorerNodeKind::Milestone,
                                 m.id.str(), *text, m.created_at, m.updated_at, m.status);
    json::Value meta = json::Value::object();
    meta["date"] = m.date.to_string();
    // The hierarchy is given only by this id; the milestone nodes themselves form a flat list.
    meta["parent_id"] = m.parent_id ? json::Value(m.parent_id->str()) : json::Value(nullptr);
    n.metadata = std::move(meta);
    out.push_back(std::move(n));
  }
  sort_by_name(out);
  return out;
}

// The docs folder to walk, nothing when there is none: a missing one, or one leading out of the
// project, which is not followed. Anything else that cannot be opened as a folder is its error.
Result<std::optional<store::RootDir>> docs_to_walk(const Project& project) {
  // Checked before opening, so that an absent folder gives an empty result and not the error
  // open_docs would return.
  if (!store::exists_in(project.dir, project.root / "docs")) return std::nullopt;
  auto docs = explorer_ops::open_docs(project);
  if (!docs) return std::unexpected(std::move(docs.error()));
  return std::optional<store::RootDir>(std::move(*docs));
}

}  // namespace

// Makes a grouping node with no file behind it. The section's id is stored in rel_path, and the
// node's own id is not set.
ExplorerNode ExplorerNode::section(std::string id, std::string name,
                                   std::vector<ExplorerNode> children) {
  ExplorerNode n;
  n.name = std::move(name);
  n.rel_path = std::move(id);
  n.kind = ExplorerNodeKind::Section;
  n.children = std::move(children);
  return n;
}

namespace {

// The first "# " heading of a document's text, trimmed; nothing for none, or text that is not
// UTF-8.
std::optional<std::string> title_in(std::string_view text) {
  // The whole text is checked first, so the code point loop below only meets valid sequences.
  if (!unicode::is_valid_utf8(text)) return std::nullopt;
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    // On a last line without a newline nl is npos: substr then takes all that is left, and the
    // next statement empties `rest` to end the loop.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // The heading is what follows "# " after the line's leading white space; only that part is
    // trimmed, the rest of a line is never looked at.
    std::size_t start = 0;
    // next_code_point moves i past the character it reads, while start follows only after white
    // space. For "  # Hi" start goes 0, 1, 2 and stays at 2 when "#" breaks the loop.
    for (std::size_t i = 0; i < line.size(); start = i) {
      if (!unicode::is_white_space(unicode::next_code_point(line, i))) break;
    }
    line.remove_prefix(std::min(start, line.size()));
    // "## Part" does not match, as its second character is not a space. A heading with nothing
    // after the marker is passed over and the search goes on.
    if (line.starts_with("# ")) {
      const std::string_view title = unicode::trim_white_space(line.substr(2));
      if (!title.empty()) return std::string(title);
    }
  }
  return std::nullopt;
}

// The title of a listed document. A regular file is read through the folder it was listed in,
// by its name alone; a link, or a file that became one since the listing, beneath the docs
// folder, where a link may lead anywhere inside it.
std::optional<std::string> listed_doc_title(const store::RootDir& docs,
                                            const store::RootDir& folder, const Entry& e) {
  auto text = e.link ? store::read_bytes(docs, e.path) : store::read_entry(folder, e.name, e.path);
  // ELOOP is what an open that refuses links reports on meeting one, so only this failure is tried
  // again, through the docs folder. After any other failure the document is simply listed without
  // a title.
  if (!text && !e.link && text.error().cause() != nullptr && text.error().cause()->code == ELOOP) {
    text = store::read_bytes(docs, e.path);
  }
  if (!text) return std::nullopt;
  return title_in(*text);
}

}  // namespace

namespace explorer_ops {

// For a document known only by its path, with no listing behind it: the read goes through the docs
// folder. An unreadable document and one without a heading both give nothing.
std::optional<std::string> read_doc_title(const store::RootDir& docs, const fs::path& path) {
  auto text = store::read_bytes(docs, path);
  if (!text) return std::nullopt;
  return title_in(*text);
}

// Goes by the text after the last dot, ignoring case: "Photo.PNG" is an Image and "a.tar.gz" is
// looked up as "gz", which gives File. "README" and "notes." have no extension and are File too.
ExplorerNodeKind kind_from_extension(std::string_view name) {
  using K = ExplorerNodeKind;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return K::File;
  const std::string ext = unicode::to_lower(name.substr(dot + 1));
  // Built on the first call and kept. The keys are views of string literals, which live as long as
  // the program; a key made from a temporary string would dangle.
  static const std::unordered_map<std::string_view, K> kinds = {
      {"md", K::Doc},    {"png", K::Image},  {"jpg", K::Image},  {"jpeg", K::Image},
      {"gif", K::Image}, {"svg", K::Image},  {"webp", K::Image}, {"bmp", K::Image},
      {"ico", K::Image}, {"avif", K::Image}, {"mp4", K::Video},  {"mov", K::Video},
      {"mkv", K::Video}, {"avi", K::Video},  {"m4v", K::Video},  {"webm", K::Video},
      {"pdf", K::Pdf},   {"csv", K::Csv},    {"tsv", K::Csv},    {"rs", K::Code},
      {"ts", K::Code},   {"js", K::Code},    {"sh", K::Code},    {"py", K::Code},
      {"go", K::Code},   {"rb", K::Code},    {"tsx", K::Code},   {"jsx", K::Code},
      {"yml", K::Code},  {"css", K::Code},   {"json", K::Code},  {"toml", K::Code},
      {"yaml", K::Code}, {"html", K::Code},  {"java", K::Code},  {"svelte", K::Code},
  };
  auto it = kinds.find(ext);
  return it == kinds.end() ? K::File : it->second;
}

// Lists folders and Markdown documents only. A folder that holds no documents still gets its node,
// since only the file callback filters.
Result<std::vector<DocTreeNode>> walk_docs_tree(const store::RootDir& docs, const fs::path& base,
                                                const fs::path& dir) {
  // The tree shows no size or time: only folders and links need their metadata.
  return walk_tree<DocTreeNode>(
      docs, store::Metadata::Folders, base, dir,
      [&docs](const store::RootDir& folder, const Entry& e) -> std::optional<DocTreeNode> {
        // Compares with the exact text "md" after the last dot: "guide.md" is kept, "guide.txt" is
        // left out.
        const std::size_t dot = e.name.rfind('.');
        if (dot == std::string::npos || std::string_view(e.name).substr(dot + 1) != "md") {
          return std::nullopt;
        }
        return DocTreeNode{e.name, e.rel, DocNodeKind::Doc,
                           listed_doc_title(docs, folder, e), {}};
      },
      [](const Entry& e, std::vector<DocTreeNode> children) {
        return DocTreeNode{e.name, e.rel, DocNodeKind::Folder, std::nullopt, std::move(children)};
      });
}

// Unlike the docs tree, this keeps files of every type and asks for metadata on all entries,
// because each file node shows a size and a time. Metadata follows links, so a link shows the
// values of its target.
Result<std::vector<ExplorerNode>> walk_explorer_dir(const store::RootDir& docs,
                                                    const fs::path& base, const fs::path& dir) {
  return walk_tree<ExplorerNode>(
      docs, store::Metadata::Yes, base, dir,
      [&docs](const store::RootDir& folder, const Entry& e) -> std::optional<ExplorerNode> {
        ExplorerNode n;
        n.name = e.name;
        n.rel_path = e.rel;
        n.kind = kind_from_extension(e.name);
        // Only documents are opened for a title; other files are described from name and metadata
        // alone.
        if (n.kind == ExplorerNodeKind::Doc) n.title = listed_doc_title(docs, folder, e);
        // Without metadata the file is still listed, with its size and time left unset.
        if (e.st) {
          n.size_bytes = static_cast<std::uint64_t>(e.st->st_size);
          n.updated_at = instant_text(e.st->st_mtim);
        }
        return n;
      },
      [](const Entry& e, std::vector<ExplorerNode> children) {
        ExplorerNode n;
        n.name = e.name;
        n.rel_path = e.rel;
        n.kind = ExplorerNodeKind::Folder;
        n.children = std::move(children);
        return n;
      });
}

// Works from the task's own records and does not look at the files, so an attachment is listed
// whether or not its file exists. The order is that of the records, not sorted by name.
std::vector<ExplorerNode> attachment_nodes(std::string_view task_id,
                                           const std::vector<Attachment>& attachments) {
  std::vector<ExplorerNode> out;
  out.reserve(attachments.size());
  for (const Attachment& a : attachments) {
    ExplorerNode n;
    n.name = a.filename;
    n.rel_path = a.rel_path;
    n.kind = kind_from_extension(a.filename);
    n.id = a.id.to_string();
    n.size_bytes = a.size_bytes;
    n.created_at = a.added_at.to_offset();
    json::Value meta = json::Value::object();
    meta["content_type"] = text_or_null(a.content_type);
    meta["task_id"] = std::string(task_id);
    n.metadata = std::move(meta);
    out.push_back(std::move(n));
  }
  return out;
}

// Returns five sections in a fixed order, and an empty one is still present. An error from the
// docs folder discards the entity sections already built, while problems in those sections only
// leave nodes out.
Result<std::vector<ExplorerNode>> build_explorer_tree(const OpContext& ctx) {
  const store::RootDir& dir = ctx.project.dir;
  std::vector<ExplorerNode> sections;
  sections.reserve(5);
  sections.push_back(ExplorerNode::section("tasks", "Tasks", task_nodes(dir)));
  sections.push_back(ExplorerNode::section("epics", "Epics", epic_nodes(ctx)));
  sections.push_back(ExplorerNode::section("sprints", "Sprints", sprint_nodes(dir)));
  sections.push_back(ExplorerNode::section("milestones", "Milestones", milestone_nodes(dir)));
  std::vector<ExplorerNode> doc_nodes;
  auto docs = docs_to_walk(ctx.project);
  if (!docs) return std::unexpected(std::move(docs.error()));
  // The check above was for an error; this one asks whether there is a docs folder at all. Without
  // one the section stays empty.
  if (*docs) {
    // Base and starting folder are the same, so paths in this section are relative to docs:
    // "guides/a.md", not "docs/guides/a.md".
    auto walked = walk_explorer_dir(**docs, (*docs)->path(), (*docs)->path());
    if (!walked) return std::unexpected(std::move(walked.error()));
    doc_nodes = std::move(*walked);
  }
  sections.push_back(ExplorerNode::section("docs", "Docs", std::move(doc_nodes)));
  return sections;
}

}  // namespace explorer_ops

// ---- docs.tree ------------------------------------------------------------------------------

json::Value DocsTreeOp::input_schema() const { return schema::root_schema<DocsTreeInput>(); }

json::Value DocsTreeOp::output_schema() const { return array_root_schema<DocTreeNode>(); }

Result<json::Value> DocsTreeOp::execute(const OpContext& ctx, json::Value input, AuditSink&) const {
  auto in = decode_input<DocsTreeInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  fs::path dir = ctx.project.root / "docs";
  // The requested folder is resolved before docs is opened, so one that does not resolve is an
  // error even in a project without docs.
  if (in->root_rel) {
    auto resolved = resolve_folder_path(ctx.project.root, *in->root_rel);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    dir = std::move(*resolved);
  }
  auto docs = docs_to_walk(ctx.project);
  if (!docs) return std::unexpected(std::move(docs.error()));
  // A missing docs folder, or a requested folder that does not exist in it, gives an empty array
  // and not an error.
  if (!*docs || !store::exists_in(**docs, dir)) return json::Value::array();
  // The folder asked for is its own base: when that is docs/guides, the file docs/guides/a.md is
  // listed as "a.md".
  auto nodes = explorer_ops::walk_docs_tree(**docs, dir, dir);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  return record::to_value(*nodes);
}

// ---- explorer.tree --------------------------------------------------------------------------

json::Value ExplorerTreeOp::input_schema() const {
  return schema::root_schema<ExplorerTreeInput>();
}

json::Value ExplorerTreeOp::output_schema() const { return array_root_schema<ExplorerNode>(); }

Result<json::Value> ExplorerTreeOp::execute(const OpContext& ctx, json::Value input,
                                            AuditSink&) const {
  // Decoding serves only to refuse input that does not fit; no field of it shapes the tree, which
  // covers the whole project.
  auto in = decode_input<ExplorerTreeInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto tree = explorer_ops::build_explorer_tree(ctx);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return record::to_value(*tree);
}

}  // namespace corvane
