/*
 * Checks, on real folders and symbolic links in a temporary directory, which paths count as lying
 * below a resource root and what may be deleted through it. The first test pins down how paths are
 * joined, because containment goes by spelling and the later expectations rest on that. The
 * containment test then puts a table of paths to a single root object. The removal test shows that
 * a refused path leaves its target on disk and that wiping the root does not reach through a link.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/local/ToviLocalResRoot.h"
#include "core/util/ToviFileHelper.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using tovi::test::TempDir;
using tovi::test::writeFile;

TEST(ToviLocalResRoot, JoinAddsOneSeparatorAndNormalisesNothing) {
    EXPECT_EQ(ToviFileHelper::joinPath("/r", "a"), "/r/a");
    EXPECT_EQ(ToviFileHelper::joinPath("/r/", "a"), "/r//a");
    EXPECT_EQ(ToviFileHelper::joinPath("/r", ""), "/r/");
}

TEST(ToviLocalResRoot, ContainsOnlyWhatLiesLexicallyBelowWithoutLinksOnTheWay) {
    TempDir dir;
    const std::string root = dir.file("root");
    fs::create_directories(root + "/dir/deeper");
    fs::create_directories(dir.file("outside"));
    writeFile(dir.file("outside/x"), "x");
    fs::create_directory_symlink(dir.file("outside"), root + "/link");
    // This link leads back to a folder inside the root. A path below it is refused all the same,
    // so what counts is the link on the way, not where it ends up.
    fs::create_directory_symlink(root + "/dir", root + "/dir/deeper/back");

    struct Case {
        const char* name;
        std::string path;
        bool contained;
    };
    const Case cases[] = {
        {"an entry", root + "/a", true},
        {"a nested entry", root + "/dir/deeper/x", true},
        {"below a folder that does not exist", root + "/missing/x", true},
        {"a link itself", root + "/link", true},
        {"below a link", root + "/link/x", false},
        {"below a link deeper down", root + "/dir/deeper/back/x", false},
        {"the root", root, false},
        {"the root with a separator", root + "/", false},
        {"a trailing separator", root + "/dir/", false},
        {"an empty component", root + "//a", false},
        {"a dot component", root + "/./a", false},
        {"a dot-dot component", root + "/dir/../a", false},
        {"dot-dot out of the root", root + "/../outside/x", false},
        {"a sibling with the same beginning", root + "x/a", false},
        {"a relative path", "root/a", false},
        {"empty", "", false},
    };
    const ToviLocalResRoot resRoot(root);
    for (const Case& c : cases) {
        EXPECT_EQ(resRoot.contains(c.path), c.contained) << c.name;
    }
    EXPECT_FALSE(ToviLocalResRoot("").contains("/a")) << "an empty root contains nothing";
    // A root spelt with a doubled separator contains the paths joined onto it.
    const ToviLocalResRoot doubled(dir.path() + "//root");
    EXPECT_TRUE(doubled.contains(ToviFileHelper::joinPath(dir.path() + "//root", "a")));
    // Spelt with one separator the path no longer begins with the root's text, so it is refused.
    EXPECT_FALSE(doubled.contains(root + "/a"));
}

TEST(ToviLocalResRoot, RemoveAndRemoveAll) {
    TempDir dir;
    const std::string root = dir.file("root");
    fs::create_directories(root + "/folder/sub");
    writeFile(root + "/folder/sub/f", "f");
    writeFile(root + "/file", "f");
    fs::create_directories(dir.file("outside"));
    writeFile(dir.file("outside/keep"), "keep");
    fs::create_directory_symlink(dir.file("outside"), root + "/link");

    const ToviLocalResRoot resRoot(root);
    EXPECT_TRUE(resRoot.remove(root + "/folder"));
    EXPECT_TRUE(resRoot.remove(root + "/file"));
    // The text starts with the root, but the entry is reached through a link, so the file outside
    // must survive.
    EXPECT_FALSE(resRoot.remove(root + "/link/keep"));
    EXPECT_FALSE(resRoot.remove(dir.file("outside/keep")));
    EXPECT_FALSE(resRoot.remove(""));
    EXPECT_FALSE(fs::exists(root + "/folder"));
    EXPECT_FALSE(fs::exists(root + "/file"));
    EXPECT_TRUE(fs::exists(dir.file("outside/keep")));

    // The link is still in the root here, so following it would delete outside/keep.
    EXPECT_TRUE(resRoot.removeAll());
    EXPECT_FALSE(fs::exists(root));
    EXPECT_TRUE(fs::exists(dir.file("outside/keep")));
    EXPECT_FALSE(ToviLocalResRoot("").removeAll());
}

}  // namespace
