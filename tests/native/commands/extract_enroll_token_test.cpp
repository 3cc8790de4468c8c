// Picking the enrollment token out of whatever the user pasted.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "commands/enroll.h"

using tarvel::commands::extract_enroll_token;

namespace {

struct Case {
  const char* what;
  std::string text;
  std::optional<std::string> token;
};

const Case kCases[] = {
    {"install command with --token and more options",
     "curl -fsSL https://tarvel.example/install.sh | sh -s -- --server https://tarvel.example --token enr_abc123 "
     "--name laptop --yes",
     "enr_abc123"},
    {"--token at the very end, an enr_ word earlier", "enr_first some words --token", "enr_first"},
    {"--token at the very end followed only by blanks", "run enr-dash  --token   \n", "enr-dash"},
    {"the word after --token need not start with enr", "x --token plain-token y", "plain-token"},
    {"--token glued to its value", "x --tokenABC y", "ABC"},
    {"--token= form takes the rest of the word", "x --token=enr_q y", "=enr_q"},
    {"only the first --token counts", "--token one --token two", "one"},
    {"a single word not starting with enr", "  abcdef123  ", "abcdef123"},
    {"a single enr_ word", "enr_xyz", "enr_xyz"},
    {"two words, neither an enr word", "hello world", std::nullopt},
    {"the bare prefix with underscore counts", "use enr_ now", "enr_"},
    {"the bare prefix with dash counts", "use enr- now", "enr-"},
    {"the three letters alone do not", "use enr now", std::nullopt},
    {"a longer word merely containing enr_ does not", "xenr_1 yenr_2", std::nullopt},
    {"the first of two enr words", "a enr_1 enr_2", "enr_1"},
    {"no-break space separates words", "token:\u00A0enr_nbsp\u00A0end", "enr_nbsp"},
    {"ideographic space separates words", "\u3000enr_ideo\u3000", "enr_ideo"},
    {"line separator after --token", "--token\u2028enr_ls", "enr_ls"},
    {"Unicode white space around a single word is trimmed", "\u2003\u00A0single\u205F", "single"},
    {"zero-width space is not white space", "ab\u200Bcd", "ab\u200Bcd"},
    {"tabs and carriage returns", "\tenr_tab\r\n", "enr_tab"},
    {"empty text", "", std::nullopt},
    {"only white space", " \t\u00A0\n", std::nullopt},
    // Nothing follows "--token", no enr word: the text is one word, so it is taken as it is.
    {"--token and nothing else is a single word", "--token", "--token"},
    {"--token and trailing white space is a single word", "--token \u3000", "--token"},
    {"--token at the end after two plain words", "a b --token", std::nullopt},
    {"control characters inside a word stay in it", std::string("enr_\x01\x7f", 6), std::string("enr_\x01\x7f", 6)},
};

}  // namespace

TEST(ExtractEnrollToken, Cases) {
  for (const auto& c : kCases) {
    EXPECT_EQ(extract_enroll_token(c.text), c.token) << c.what;
  }
}

TEST(ExtractEnrollToken, LargePastes) {
  // 100 KB of words with the token somewhere in the middle.
  std::string text;
  while (text.size() < 50'000) text += "lorem ipsum ";
  text += "enr_middle ";
  while (text.size() < 100'000) text += "dolor sit ";
  EXPECT_EQ(extract_enroll_token(text), "enr_middle");

  // One 100 KB word is a single word and comes back whole.
  const std::string word(100'000, 'k');
  EXPECT_EQ(extract_enroll_token("\n" + word + "\n"), word);

  // Ill-formed UTF-8 bytes count as part of a word, never as a separator.
  const std::string bad = "enr_\xff\xfe";
  EXPECT_EQ(extract_enroll_token("x " + bad + " y"), bad);
}
