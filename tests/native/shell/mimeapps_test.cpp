#include "shell/linux/mimeapps.h"

#include <gtest/gtest.h>

namespace {

constexpr const char* kKey = "x-scheme-handler/tarvel";
constexpr const char* kEntry = "t.desktop";

TEST(MimeApps, ClaimEditsOnlyTheSchemesLines) {
  struct Case {
    const char* name;
    std::string before;
    std::optional<std::string> after;  // none: nothing to write
  };
  const std::string both = "[Default Applications]\nx-scheme-handler/tarvel=t.desktop\n"
                           "[Added Associations]\nx-scheme-handler/tarvel=t.desktop;o.desktop;\n";
  const Case cases[] = {
      {"empty file", "",
       "[Default Applications]\nx-scheme-handler/tarvel=t.desktop\n"
       "\n[Added Associations]\nx-scheme-handler/tarvel=t.desktop;\n"},
      {"already ours", both, std::nullopt},
      {"ours, spaced and with fallbacks", "[Default Applications]\nx-scheme-handler/tarvel = t.desktop;x.desktop\n"
                                          "[Added Associations]\n x-scheme-handler/tarvel=t.desktop\n",
       std::nullopt},
      {"another default; ours behind another association",
       "[Added Associations]\nx-scheme-handler/tarvel=o.desktop;t.desktop;\n# keep\n"
       "[Default Applications]\nx-scheme-handler/tarvel=o.desktop\ntext/plain=e.desktop\n",
       "[Added Associations]\nx-scheme-handler/tarvel=t.desktop;o.desktop;\n# keep\n"
       "[Default Applications]\nx-scheme-handler/tarvel=t.desktop\ntext/plain=e.desktop\n"},
      {"groups without the key; junk and a longer key kept",
       "junk before any group\n[Default Applications]\nx-scheme-handler/tarvelx=a.desktop\n=\n"
       "[Added Associations]\n#x-scheme-handler/tarvel=c.desktop\n",
       "junk before any group\n[Default Applications]\nx-scheme-handler/tarvel=t.desktop\n"
       "x-scheme-handler/tarvelx=a.desktop\n=\n"
       "[Added Associations]\nx-scheme-handler/tarvel=t.desktop;\n#x-scheme-handler/tarvel=c.desktop\n"},
      {"no newline at the end", "[Default Applications]\nx-scheme-handler/tarvel=o.desktop",
       "[Default Applications]\nx-scheme-handler/tarvel=t.desktop\n"
       "\n[Added Associations]\nx-scheme-handler/tarvel=t.desktop;\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shell::mimeapps::claim(c.before, kKey, kEntry), c.after);
  }
}

}  // namespace
