#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/files.h"
#include "test_home.h"
#include "shell/deep_links.h"

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {
const fs::path& home = test_home();
}  // namespace

TEST(DeepLinks, RegistrationWritesAValidEntryAndMakesItTheDefaultHandler) {
  // Another handler the user had keeps its association, behind ours.
  ASSERT_TRUE(shell::write_file_atomic((home / "config/mimeapps.list").string(),
                                       "[Added Associations]\nx-scheme-handler/tarvel=other.desktop;\n"
                                       "[Default Applications]\ntext/plain=editor.desktop\n"));
  shell::DeepLinks links("com.brindlex.tarvel", "Tarvel", {"tarvel"});
  auto entry = links.register_schemes("/opt/Tarvel App/tarvel-desktop");
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(*entry, (home / "data/applications/com.brindlex.tarvel-handler.desktop").string());

  const auto text = shell::read_file(*entry);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Exec=\"/opt/Tarvel App/tarvel-desktop\" %u\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("MimeType=x-scheme-handler/tarvel;\n"), std::string::npos);
  EXPECT_EQ(std::system(("desktop-file-validate '" + *entry + "'").c_str()), 0);

  const auto mimeapps = shell::read_file((home / "config/mimeapps.list").string());
  ASSERT_TRUE(mimeapps);
  EXPECT_NE(mimeapps->find("x-scheme-handler/tarvel=com.brindlex.tarvel-handler.desktop\n"), std::string::npos)
      << *mimeapps;
  EXPECT_NE(mimeapps->find("x-scheme-handler/tarvel=com.brindlex.tarvel-handler.desktop;other.desktop;"),
            std::string::npos)
      << *mimeapps;
  EXPECT_NE(mimeapps->find("text/plain=editor.desktop"), std::string::npos);

  // Registering again at the next start changes nothing.
  ASSERT_TRUE(links.register_schemes("/opt/Tarvel App/tarvel-desktop"));
  EXPECT_EQ(shell::read_file((home / "config/mimeapps.list").string()).value(), *mimeapps);
}

// A user's own mimeapps.list: a link to a private file holding a line GLib's parser rejects.
// Only the association changes; the line, the link and the mode stay, and a file that already
// says it all is not written again.
TEST(DeepLinks, RegistrationChangesOnlyTheAssociationAndKeepsTheFileAsItWas) {
  const fs::path real = home / "dotfiles/mimeapps.list";
  const fs::path link = home / "config/mimeapps.list";
  fs::create_directories(real.parent_path());
  fs::remove(link);
  const std::string before =
      "# mine\n"
      "[Default Applications]\n"
      "text/plain=editor.desktop\n"
      "x-scheme-handler/tarvel=old.desktop\n"
      "this line is not a key-file line\n"
      "image/png=viewer.desktop\n";
  ASSERT_TRUE(shell::write_file_atomic(real.string(), before, 0600));
  fs::create_symlink(real, link);

  shell::DeepLinks links("com.brindlex.tarvel", "Tarvel", {"tarvel"});
  ASSERT_TRUE(links.register_schemes("/opt/tarvel/tarvel-desktop"));
  EXPECT_TRUE(fs::is_symlink(link)) << "the link became a plain file";
  EXPECT_EQ(shell::read_file(real.string()).value(),
            "# mine\n"
            "[Default Applications]\n"
            "text/plain=editor.desktop\n"
            "x-scheme-handler/tarvel=com.brindlex.tarvel-handler.desktop\n"
            "this line is not a key-file line\n"
            "image/png=viewer.desktop\n"
            "\n"
            "[Added Associations]\n"
            "x-scheme-handler/tarvel=com.brindlex.tarvel-handler.desktop;\n");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const auto inode = st.st_ino;
  ASSERT_TRUE(links.register_schemes("/opt/tarvel/tarvel-desktop"));
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode) << "rewritten although nothing changed";
  fs::remove(link);
}

TEST(DeepLinks, OnlyASingleLinkArgumentOfAClaimedSchemeIsRecorded) {
  shell::DeepLinks links("com.brindlex.tarvel", "Tarvel", {"tarvel"});
  std::vector<std::vector<std::string>> opened;
  links.on_links_opened([&](const std::vector<std::string>& urls) { opened.push_back(urls); });

  links.inspect_launch({"/bin/app"});
  links.inspect_launch({"/bin/app", "https://example.com"});
  links.inspect_launch({"/bin/app", "tarvel://a", "tarvel://b"});
  links.inspect_launch({"/bin/app", "tarvelx://a"});
  EXPECT_TRUE(opened.empty());
  EXPECT_FALSE(links.current());

  links.inspect_launch({"/bin/app", "TARVEL://enroll?code=1"});
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], std::vector<std::string>{"tarvel://enroll?code=1"});
  EXPECT_EQ(links.current(), "tarvel://enroll?code=1");
}
