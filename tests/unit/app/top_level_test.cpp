// The program's name in every report line: the part of argv[0] after its
// last "/".
#include "app/top_level.h"

#include <gtest/gtest.h>

namespace morv::app {
namespace {

TEST(ProgramNameFrom, ThePartAfterTheLastSlash) {
  struct Row {
    const char* argv0;
    const char* name;
  };
  const Row rows[] = {
      {"/usr/local/bin/tool", "tool"},
      {"tool", "tool"},
      {"./morvmd5", "morvmd5"},
      {"a//b", "b"},
      {"dir/", ""},
      {"/", ""},
      {"", ""},
      {nullptr, ""},
      {"name with spaces", "name with spaces"},
      {"/x/\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"back\\slash", "back\\slash"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(programNameFrom(row.argv0), row.name) << "argv[0] " << (row.argv0 ? row.argv0 : "missing");
  }
}

}  // namespace
}  // namespace morv::app
