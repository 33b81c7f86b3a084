/*
 * Checks the value behaviour of ToviModel and how ToviConfigItem behaves when it is handled as
 * one. Local paths are derived on each call from rootDir and a relative path, and description()
 * prints the result. Several tests hold an item and a ToviModel reference to it side by side,
 * because some calls follow the object's real type and others the type of the reference. The last
 * tests cover copying and release through the base type.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

#include "tovi/IToviModel.h"
#include "tovi/ToviConfigItem.h"
#include "tovi/ToviModel.h"

namespace {

// The interface base is not public: a model never converts to it outside the class.
static_assert(std::is_base_of_v<IToviModel, ToviModel>);
// The two traits differ on purpose: is_base_of also sees a base that is not accessible, while
// is_convertible needs a public one, so together they show that the interface is inherited but
// hidden.
static_assert(!std::is_convertible_v<ToviModel*, IToviModel*>);
static_assert(std::is_convertible_v<ToviConfigItem*, ToviModel*>);
static_assert(std::has_virtual_destructor_v<ToviModel>);
static_assert(std::is_copy_constructible_v<ToviModel> && std::is_copy_assignable_v<ToviModel>);

// A model whose local path comes from an override, to see which one description() calls.
class OverridingModel : public ToviModel {
public:
    std::string getLocalPath() const override { return "overridden"; }
};

TEST(ToviModel, DefaultModelIsEmptyWithoutModifyStamp) {
    ToviModel model;
    EXPECT_EQ(model.id, "");
    EXPECT_EQ(model.version, 0);
    EXPECT_EQ(model.size, 0);
    EXPECT_EQ(model.md5, "");
    EXPECT_TRUE(model.innerMd5.empty());
    EXPECT_EQ(model.downloadUrl, "");
    EXPECT_EQ(model.fileExtra, "");
    EXPECT_EQ(model.noNeedUnZip, 0);
    EXPECT_EQ(model.rootDir, "");
    EXPECT_EQ(model.sourceRelativeLocalPath, "");
    EXPECT_EQ(model.relativeLocalPath, "");
    EXPECT_EQ(model.fileModifyDate, 0);
    EXPECT_EQ(model.getLocalPath(), "");
    EXPECT_EQ(model.getSourceLocalPath(), "");
}

struct PathCase {
    std::string rootDir;
    std::string relative;
    std::string expected;
};

// Shared by the tests for both path members, so the two getters are held to one join rule.
const PathCase kPathCases[] = {
    {"", "/data/res/skin", "/data/res/skin"},  // empty root: a full path stays as it is
    {"", "", ""},
    {"/root", "", ""},                         // no relative path: nothing, whatever the root
    {"/root", "x", "/rootx"},                  // joined directly, no separator added
    {"/root/", "x/y.zip", "/root/x/y.zip"},
    {"D:\\root", "x", "D:\\rootx"},
};

TEST(ToviModel, LocalPathsJoinRootAndRelativePath) {
    for (const PathCase& c : kPathCases) {
        ToviModel model;
        model.rootDir = c.rootDir;
        model.relativeLocalPath = c.relative;
        model.sourceRelativeLocalPath = "";
        EXPECT_EQ(model.getLocalPath(), c.expected) << c.rootDir << " + " << c.relative;
        EXPECT_EQ(model.fullPath(c.relative), c.expected);
        EXPECT_EQ(model.getSourceLocalPath(), "") << "follows its own member only";

        // A second model with only the source path set. Each getter must give "" while its own
        // member is empty, whatever the other member holds.
        ToviModel source;
        source.rootDir = c.rootDir;
        source.sourceRelativeLocalPath = c.relative;
        EXPECT_EQ(source.getSourceLocalPath(), c.expected) << c.rootDir << " + " << c.relative;
        EXPECT_EQ(source.getLocalPath(), "");
    }
}

TEST(ToviModel, ItemLocalPathsFollowTheSameRuleThroughEitherType) {
    for (const PathCase& c : kPathCases) {
        ToviConfigItem item("{}");
        item.rootDir = c.rootDir;
        item.relativeLocalPath = c.relative;
        item.sourceRelativeLocalPath = c.relative + "-src";
        // The suffix keeps the source path from ever being empty, so the root is always joined
        // here. For the row "/root" with "" the local path is "" but the source path is
        // "/root-src".
        const std::string expectedSource = c.rootDir + c.relative + "-src";
        const ToviModel& model = item;
        EXPECT_EQ(item.getLocalPath(), c.expected);
        EXPECT_EQ(model.getLocalPath(), c.expected);
        EXPECT_EQ(item.getSourceLocalPath(), expectedSource);
        EXPECT_EQ(model.getSourceLocalPath(), expectedSource);
    }
}

TEST(ToviModel, DescriptionUsesTheVirtualLocalPath) {
    ToviModel model;
    model.id = "skin";
    model.version = -3;
    EXPECT_EQ(model.description(), "id=skin, version=-3, path=");
    model.relativeLocalPath = "/data/skin";
    model.version = 12;
    EXPECT_EQ(model.description(), "id=skin, version=12, path=/data/skin");

    OverridingModel overriding;
    overriding.id = "o";
    overriding.relativeLocalPath = "/ignored";
    // Called through the base reference, description() still prints "overridden" and not
    // "/ignored", so it has to go through the virtual getLocalPath() instead of reading the path
    // members.
    const ToviModel& base = overriding;
    EXPECT_EQ(base.description(), "id=o, version=0, path=overridden");
}

TEST(ToviModel, DescriptionDependsOnTheStaticType) {
    ToviConfigItem item(R"({"id":"r","version":2,"task_id":"t9","relativeLocalPath":"/p/r"})");
    // One object, two texts: description() is chosen by the type of the expression, so code
    // holding a ToviModel reference never gets the item's form with the task id.
    const ToviModel& model = item;
    EXPECT_EQ(model.description(), "id=r, version=2, path=/p/r");
    EXPECT_EQ(item.description(), "id=r_version=2_taskId=t9");
}

TEST(ToviModel, PlainModelHasNoSubResourcesAndNoDiffSize) {
    ToviModel model;
    ToviConfigItem item(R"({"sub_files":["a","b"],"relativeLocalPath":"/p"})");
    const ToviModel& itemAsModel = item;
    for (const std::string name : {"", "a", "b", "missing"}) {
        EXPECT_EQ(model.subResModelWithName(name), nullptr) << name;
        // The item does list "a" and "b" as sub files, yet asked through a ToviModel reference it
        // answers as a plain model does.
        EXPECT_EQ(itemAsModel.subResModelWithName(name), nullptr) << "through a model pointer: " << name;
    }
    for (int version : {0, 1, -1, 2147483647}) {
        EXPECT_EQ(model.diffSizeForResVersion(version), 0u);
        EXPECT_EQ(itemAsModel.diffSizeForResVersion(version), 0u);
    }
}

TEST(ToviModel, CopiesAreMemberwiseAndIndependent) {
    ToviModel model;
    model.id = "id";
    model.version = 4;
    model.size = 99;
    model.md5 = "m";
    model.innerMd5 = {{"a/b.txt", "d1"}};
    model.downloadUrl = "u";
    model.fileExtra = "e";
    model.noNeedUnZip = 1;
    model.rootDir = "/r";
    model.sourceRelativeLocalPath = "s";
    model.relativeLocalPath = "l";
    model.fileModifyDate = 1700000000;

    // Captures the original by reference, so it compares with the model as it is at the time of
    // the call; both calls come before anything is changed. The members were given distinct values
    // other than their defaults, so one that is not copied shows up. The path is "/r" joined with
    // "l".
    auto expectSame = [&model](const ToviModel& copy) {
        EXPECT_EQ(copy.id, model.id);
        EXPECT_EQ(copy.version, model.version);
        EXPECT_EQ(copy.size, model.size);
        EXPECT_EQ(copy.md5, model.md5);
        EXPECT_EQ(copy.innerMd5, model.innerMd5);
        EXPECT_EQ(copy.downloadUrl, model.downloadUrl);
        EXPECT_EQ(copy.fileExtra, model.fileExtra);
        EXPECT_EQ(copy.noNeedUnZip, model.noNeedUnZip);
        EXPECT_EQ(copy.rootDir, model.rootDir);
        EXPECT_EQ(copy.sourceRelativeLocalPath, model.sourceRelativeLocalPath);
        EXPECT_EQ(copy.relativeLocalPath, model.relativeLocalPath);
        EXPECT_EQ(copy.fileModifyDate, model.fileModifyDate);
        EXPECT_EQ(copy.getLocalPath(), "/rl");
    };
    ToviModel copied(model);
    expectSame(copied);
    ToviModel assigned;
    assigned = model;
    expectSame(assigned);

    copied.innerMd5["x"] = "y";
    copied.id = "changed";
    EXPECT_EQ(model.innerMd5.size(), 1u);
    EXPECT_EQ(model.id, "id");
}

TEST(ToviModel, SharedAsModelPointerReleasesTheItem) {
    // Loaders hand items out as shared models; the virtual destructor must release the item's part.
    std::weak_ptr<ToviModel> weak;
    {
        std::shared_ptr<ToviModel> model = std::make_shared<ToviConfigItem>(R"({"id":"r","sub_files":["a"]})");
        weak = model;
        EXPECT_EQ(model->id, "r");
    }
    EXPECT_TRUE(weak.expired());
    // A shared_ptr remembers the concrete type it was made with, but this unique_ptr deletes
    // through ToviModel, so this is the part that depends on the virtual destructor.
    std::unique_ptr<ToviModel> owned(new ToviConfigItem(R"({"sub_files":["a","b"],"task_id":"t"})"));
    owned.reset();  // deleted through the base: ASan reports a leak if the item's members are not freed
}

}  // namespace
