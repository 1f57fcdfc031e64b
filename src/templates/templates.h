#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "store/root_dir.h"
#include "templates/types.h"

namespace corvane::templates {

// A template together with the whole text of its file, front matter included.
struct LoadedTemplate {
  Template tmpl;
  std::string text;
};

// The folder of a kind's templates: <root>/.corvane/templates/task or .../doc. Touches nothing.
std::filesystem::path template_dir(const std::filesystem::path& root, TemplateKind kind);

// Reads <template_dir>/<id>.md beneath the project's root. An id that is empty, "." or "..", or
// holds '/' or NUL, would leave the folder or name no file, and is refused with
// "invalid template id: {}" before anything is read; a failed read is Fs with the file's path,
// and so is a file reached through a link that leads out of the project ("path escapes project
// root").
[[nodiscard]] Result<LoadedTemplate> load_template(const store::RootDir& root, TemplateKind kind,
                                                   std::string_view id);

// Every "*.md" file of the kind's folder, read afresh beneath the project's root and sorted by
// label (byte-wise, stable). A missing folder lists nothing; FIFOs, devices and files that a link
// leads out of the project are left out, also when they became so after the folder was listed;
// a folder that a link leads out of the project, or a folder or file that cannot be read, is an
// Fs error.
[[nodiscard]] Result<std::vector<Template>> list_templates(const store::RootDir& root,
                                                           TemplateKind kind);

// Describes a template from its text: label, description and declared variables from the front
// matter when it is a readable mapping (defaults otherwise), then the other placeholder names.
Template parse_template(std::string_view id, TemplateKind kind, std::string_view text);

}  // namespace corvane::templates
