/*
 * Pins the rules for entity identifiers: which texts EntityId::parse accepts, how numbered
 * identifiers are formatted, and how they appear in JSON and in the schema. The check belongs to
 * parse; record::from_value takes any string, so an identifier read from JSON can hold text that
 * parse would refuse.
 */
#include "parser/entity_id.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(EntityId, ParseAcceptsAndRefuses) {
  struct Case {
    std::string text;
    std::string reason;  // empty: accepted
  };
  const std::string two_byte_letter = "\xC3\xA9";  // é
  // Forty letters of two bytes each make 80 bytes but 40 characters. The expected refusal is about
  // the kind of character, which shows that the limit of 64 counts characters and not bytes.
  std::string forty_two_byte;
  for (int i = 0; i < 40; ++i) forty_two_byte += two_byte_letter;
  // The order of the checks shows in the reasons: a dot followed by 64 letters is refused for its
  // length, and `.tasks` for its leading dot before its characters are judged.
  const Case cases[] = {
      {"T-001", ""},
      {std::string(64, 'a'), ""},
      {"-x", ""},
      {"_", ""},
      {"0", ""},
      {"t-", ""},
      {"0190a4c8-7d3e-7c1f-8b2a-0123456789ab", ""},
      {"", "id must not be empty"},
      {std::string(65, 'a'), "id must be at most 64 characters"},
      {fmt::format(".{}", std::string(64, 'a')), "id must be at most 64 characters"},
      {forty_two_byte, "id may only contain letters, digits, '-' and '_'"},
      {".tasks", "id must not start with '.'"},
      {".", "id must not start with '.'"},
      {"T 1", "id may only contain letters, digits, '-' and '_'"},
      {"a/b", "id may only contain letters, digits, '-' and '_'"},
      {"a\\b", "id may only contain letters, digits, '-' and '_'"},
      {"a:b", "id may only contain letters, digits, '-' and '_'"},
      {"T-001.md", "id may only contain letters, digits, '-' and '_'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = EntityId::parse(c.text);
    if (c.reason.empty()) {
      ASSERT_TRUE(id.has_value());
      EXPECT_EQ(id->str(), c.text);
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().kind(), OpError::Kind::Internal);
      // The error text puts a fixed prefix before the reason, and the field readers for front
      // matter repeat the whole of it in their own messages.
      EXPECT_EQ(id.error().to_string(), "internal error: invalid id: " + c.reason);
    }
  }
}

// Three digits are a minimum width and not a limit: 1 becomes `001`, while 1000 keeps its four
// digits.
TEST(EntityId, NewIdentifiersAreZeroPaddedToThreeDigits) {
  EXPECT_EQ(format_entity_id(EntityKind::Task, 1).str(), "T-001");
  EXPECT_EQ(format_entity_id(EntityKind::Epic, 42).str(), "EPIC-042");
  EXPECT_EQ(format_entity_id(EntityKind::Sprint, 999).str(), "SP-999");
  EXPECT_EQ(format_entity_id(EntityKind::Milestone, 1000).str(), "MS-1000");
}

TEST(EntityId, JsonIsTheBareStringAndReadingDoesNotCheck) {
  EXPECT_EQ(record::to_value(EntityId("T-001")), json::Value("T-001"));
  auto id = record::from_value<EntityId>(json::Value("not valid/at all"));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->str(), "not valid/at all");
  auto bad = record::from_value<EntityId>(json::Value(3));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "invalid type: integer `3`, expected a string");

  const json::Value root = schema::root_schema<EntityId>();
  EXPECT_EQ(root["type"], "string");
  EXPECT_EQ(root["title"], "EntityId");
  EXPECT_TRUE(root["description"].get<std::string>().starts_with(
      "A task / epic / sprint / milestone identifier.\n\n"));
  EXPECT_FALSE(root.contains("$defs"));
}

}  // namespace
}  // namespace corvane
