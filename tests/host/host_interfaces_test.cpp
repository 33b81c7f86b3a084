// A host's view of the library: only the installed headers and the shared library's exported symbols.
// Each injected interface is implemented here with `override`, so a changed signature fails the build.

#include <gtest/gtest.h>

#include <tovi/ToviAppInfo.h>
#include <tovi/ToviCenter.h>
#include <tovi/ToviConfigItem.h>
#include <tovi/ToviDownloadImpl.h>
#include <tovi/ToviError.h>
#include <tovi/ToviFileImpl.h>
#include <tovi/ToviKVStorageFactoryMediator.h>
#include <tovi/ToviLocalResStatus.h>
#include <tovi/ToviLoggerImpl.h>
#include <tovi/ToviModel.h>
#include <tovi/ToviOstraFactoryImpl.h>
#include <tovi/ToviOstraImpl.h>
#include <tovi/ToviParam.h>
#include <tovi/ToviUtil.h>
#include <tovi/VELKThreadPoolProtocol.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// Records what it is given: lines takes the message exactly as passed, without applying the
// variadic arguments, and minimum just remembers the last level set, so a message below that level
// is still recorded.
class HostLogger : public VELKLogProtocol {
public:
    void log(VELKLogLevel level, const std::string& tag, const char* file, const char* function, int line,
             const std::string& message, ...) override {
        (void)level, (void)tag, (void)file, (void)function, (void)line;
        lines.push_back(message);
    }
    void setLogLevel(VELKLogLevel level) override { minimum = level; }
    void flushLog() override {}
    std::vector<std::string> lines;
    VELKLogLevel minimum = VELKLogLevel::Verbose;
};

// Runs its tasks inline and can report its own destruction through a flag. The interface has no
// virtual destructor, so the class is final: nothing can derive from it and then be destroyed only
// in part through a HostPool pointer.
class HostPool final : public VELKThreadPoolProtocol {
public:
    HostPool() = default;
    // The flag belongs to the caller and must outlive the pool, because the destructor writes to
    // it. Made without a flag, the pool reports nothing.
    explicit HostPool(bool* destroyed) : destroyed_(destroyed) {}
    ~HostPool() {
        if (destroyed_) *destroyed_ = true;
    }
    // The task has finished by the time this returns, on the caller's thread, and the two
    // dispatches below do the same. A caller can therefore check a task's effect at once, but a
    // task that needs a lock its dispatcher holds would block itself.
    void dispatchTask(const std::function<void()>& task) override { task(); }
    void dispatchNetworkTask(const std::function<void()>& task) override { task(); }
    void dispatchFileTask(const std::function<void()>& task) override { task(); }
    void shutdown() override {}

private:
    bool* destroyed_ = nullptr;
};

// Nothing is left to cancel: HostDownloader has already run the completion when it hands this task
// out.
class HostTask : public VELKDownloadTaskProtocol {
public:
    bool cancel() override { return true; }
};

// Finishes a download inside the call without reading the URL or writing a file.
class HostDownloader : public VELKDownloadProtocol {
public:
    VELKNetworkStatus networkStatus() override { return static_cast<VELKNetworkStatus>(10); }
    std::shared_ptr<VELKDownloadTaskProtocol> downloadWithUrl(
        const std::string& url, const std::string& savePath, VELKDownloadPriority priority,
        std::function<void(int current, int total)> progress,
        std::function<void(int code, std::shared_ptr<ToviError> error)> completion) override {
        (void)url, (void)savePath, (void)priority;
        // Both callbacks run before the caller has the task, and both must be set, since calling
        // an empty std::function throws.
        progress(1, 1);
        completion(200, nullptr);
        return std::make_shared<HostTask>();
    }
};

// Refuses any archive without touching the disk; the error carries a domain, a code and a user
// info map, so this also checks that a host can build one from the installed headers.
class HostUnzipper : public VELKFileProtocol {
public:
    std::shared_ptr<ToviError> unzipFileAtPath(const std::string& archivePath, const std::string& destination,
                                               bool keepExisting, const std::string& text) override {
        (void)archivePath, (void)destination, (void)keepExisting, (void)text;
        return std::make_shared<ToviError>("host.unzip", 7, ToviError::UserInfo{{"LocalizedDescription", "no"}});
    }
};

// An in-memory store with a single string map behind all value types. The typed setters convert to
// text and go through setString, and the getters convert back, so a key holds one value whatever
// its type, and a later set under another type replaces it.
class HostStorage : public ToviKVStorageProtocol {
public:
    bool containsKey(const std::string& key) override { return strings.count(key) != 0; }
    std::vector<std::string> allKeys() override {
        std::vector<std::string> keys;
        for (const auto& entry : strings) keys.push_back(entry.first);
        return keys;
    }
    // The interface puts the value before the key here and in the double, bool and object setters,
    // while setString takes the key first; the arguments are swapped on the way through. The bytes
    // go in by iterator range, so zero bytes survive.
    bool setData(const std::vector<uint8_t>& value, const std::string& key) override {
        return setString(key, std::string(value.begin(), value.end()));
    }
    std::vector<uint8_t> dataForKey(const std::string& key) override {
        std::string v = stringForKey(key);
        return std::vector<uint8_t>(v.begin(), v.end());
    }
    void removeValueForKey(const std::string& key) override { strings.erase(key); }
    void removeValuesForKeys(const std::vector<std::string>& keys) override {
        for (const auto& key : keys) strings.erase(key);
    }
    bool setString(const std::string& key, const std::string& value) override {
        strings[key] = value;
        return true;
    }
    // An absent key and a stored empty string give the same result; containsKey tells them apart.
    std::string stringForKey(const std::string& key) override {
        auto it = strings.find(key);
        return it == strings.end() ? std::string() : it->second;
    }
    bool setDouble(double value, const std::string& key) override { return setString(key, std::to_string(value)); }
    double doubleForKey(const std::string& key) override { return std::stod("0" + stringForKey(key)); }
    // False is stored as an empty string, so boolForKey gives false both for a stored false and
    // for an absent key, though containsKey is true for the first.
    bool setBool(bool value, const std::string& key) override { return setString(key, value ? "1" : ""); }
    bool boolForKey(const std::string& key) override { return !stringForKey(key).empty(); }
    // Stores the item's JSON rather than the pointer, so later changes to the caller's item do not
    // reach the store. The item must not be null.
    bool setObject(const std::shared_ptr<ToviConfigItem>& item, const std::string& key) override {
        return setString(key, item->toJsonString());
    }
    // An absent key gives null instead of an item parsed from empty text. A present key gives a
    // newly parsed item on each call, so callers do not share one.
    std::shared_ptr<ToviConfigItem> objectForKey(const std::string& key) override {
        return containsKey(key) ? std::make_shared<ToviConfigItem>(stringForKey(key)) : nullptr;
    }
    void clearAll() override { strings.clear(); }
    void trim() override {}
    void clearMemoryCache() override {}
    void sync() override {}
    void setUpdateCallback(std::function<void()> callback) override { onUpdate = std::move(callback); }

    std::map<std::string, std::string> strings;
    std::function<void()> onUpdate;
};

// Hands out one store whatever the name, so two names see the same keys. The store and the root
// are public, so that a test can look at what the library passed in.
class HostStorageFactory : public ToviKVStorageFactoryProtocol {
public:
    std::shared_ptr<ToviKVStorageProtocol> createKVStorageWithName(const std::string& name,
                                                                   bool multiProcess) override {
        (void)name, (void)multiProcess;
        return storage;
    }
    void initializeKVStorage(const std::string& rootDirectory) override { root = rootDirectory; }
    std::shared_ptr<HostStorage> storage = std::make_shared<HostStorage>();
    std::string root;
};

// Places a resource by app and id alone: type, version and URL are ignored, so two versions of one
// id share their paths. The other three paths add a suffix to downloadPath, which keeps the four
// apart: .enc, .d and .diff after the same stem.
class HostPlacement : public ToviDownloadStorageProtocol {
public:
    std::string downloadPath(const std::shared_ptr<ToviAppInfo>& appInfo, const std::string& resId,
                             const std::string& resType, int version, const std::string& downloadUrl) override {
        (void)resType, (void)version, (void)downloadUrl;
        return "/host/" + appInfo->identifier() + "/" + resId;
    }
    std::string encryptedPath(const std::shared_ptr<ToviAppInfo>& appInfo, const std::string& resId,
                              const std::string& resType, int version, const std::string& downloadUrl) override {
        return downloadPath(appInfo, resId, resType, version, downloadUrl) + ".enc";
    }
    std::string resourceFolder(const std::shared_ptr<ToviAppInfo>& appInfo, const std::string& resId,
                               const std::string& resType, int version, const std::string& downloadUrl) override {
        return downloadPath(appInfo, resId, resType, version, downloadUrl) + ".d";
    }
    std::string diffPath(const std::shared_ptr<ToviAppInfo>& appInfo, const std::string& resId,
                         const std::string& resType, int version, const std::string& downloadUrl) override {
        return downloadPath(appInfo, resId, resType, version, downloadUrl) + ".diff";
    }
};

// Unzips by the item's fileExtra alone, compared exactly; the app plays no part, and the item must
// not be null.
class HostUnzipRule : public ToviAutoUnzipProtocol {
public:
    bool needUnzip(const std::shared_ptr<ToviAppInfo>& appInfo, const std::shared_ptr<ToviConfigItem>& item) override {
        (void)appInfo;
        return item->fileExtra == "archive";
    }
};

// Fills all seven injected slots with the classes above, so a slot whose type no longer accepts
// its interface stops the build. At run time it checks that the parameters pass validation and
// that the storage root reaches the factory.
TEST(HostInterfaces, EveryInjectedObjectFitsTheParameters) {
    auto param = std::make_shared<ToviParam>();
    param->appVersion = "1.2.3";
    param->vorim = "device-1";
    param->deviceType = "pc";
    param->systemVersion = "10";
    auto factory = std::make_shared<HostStorageFactory>();
    param->depends.kvStorageFactory = factory;
    param->depends.fileProtocol = std::make_shared<HostUnzipper>();
    param->depends.downloadProtocol = std::make_shared<HostDownloader>();
    param->depends.threadPool = std::make_shared<HostPool>();
    param->depends.logProtocol = std::make_shared<HostLogger>();
    param->depends.downloadStorageDelegate = std::make_shared<HostPlacement>();
    param->depends.autoUnzipDelegate = std::make_shared<HostUnzipRule>();
    param->kvStorageRoot = "/kv";
    // Null means that the parameters were accepted; a problem would come back as an error object.
    EXPECT_EQ(param->checkValid(), nullptr);
    // This call is what passes kvStorageRoot to the factory's initializeKVStorage, which the check
    // of factory->root below relies on.
    param->initMediatorCenter();
    EXPECT_TRUE(param->mediatorCenter);
    EXPECT_EQ(factory->root, "/kv");
    EXPECT_EQ(ToviCenter::logger(), nullptr) << "nothing logs before the SDK starts";

    // Copying the parameters shares the injected objects instead of cloning them: the copy points
    // to the same factory.
    ToviParam copy(*param);
    EXPECT_EQ(copy.depends.kvStorageFactory, factory);
}

// Uses the exported value classes through real calls, so a symbol missing from the shared library
// shows up when this program is linked or loaded.
TEST(HostInterfaces, ExportedValueClassesAndDefaults) {
    ToviConfigItem item(R"({"id":"r","version":2,"md5":"m","downloadUrl":"http://h/r.zip","sub_files":["a"]})");
    EXPECT_TRUE(item.isVaild());
    EXPECT_TRUE(item.isBigRes());
    EXPECT_EQ(item.identifier(), "r_2");
    // Binding without a cast compiles only while ToviConfigItem derives publicly from ToviModel.
    // An item that was just parsed has no local path yet.
    ToviModel& model = item;
    EXPECT_EQ(model.getLocalPath(), "");

    // The pair separates two orders: as text "1.10" sorts before "1.9", but by numeric parts 10 is
    // greater than 9.
    EXPECT_TRUE(ToviUtil::checkAppVersion("1.10", "1.9"));
    // A published MD5 test value, which also fixes the digest as lowercase hex.
    EXPECT_EQ(ToviUtil::md5String("abc"), "900150983cd24fb0d6963f7d28e17f72");

    auto storageFactory = std::make_shared<HostStorageFactory>();
    ToviKVStorageFactoryMediator kv(storageFactory, "/root", false);
    auto store = kv.createKVStorageWithName("s");
    EXPECT_TRUE(store->setObject(std::make_shared<ToviConfigItem>(item), "r"));
    // The version comes back through JSON: HostStorage wrote the item with toJsonString and parses
    // that text again here, so a field lost in either direction would show.
    EXPECT_EQ(store->objectForKey("r")->version, 2);

    // Declared before the logger because the callback holds a reference to it; locals are
    // destroyed in reverse order, so it outlives the logger.
    std::string received;
    ToviLoggerImpl logger;
    logger.setLogLevel(VELKLogLevel::Info);
    logger.SetLevelLogCallback([&received](int, const std::string& line) { received = line; });
    logger.log(VELKLogLevel::Warn, "[Tovi]", __FILE__, "F", 1, "M");
    // Warn passes the Info minimum. The line holds level, tag, function, line number and message,
    // but not the file. It is read straight after log returns, so the callback has to run within
    // that call.
    EXPECT_EQ(received, "[Warn] | [Tovi] | F | 1 | M");
}

// Runs the library's own storage, unzip and download classes without the SDK being started, mostly
// on input they must turn down.
TEST(HostInterfaces, DefaultImplementationsAreUsableThroughThePublicHeaders) {
    // mkdtemp writes the final name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/tovi-host-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string root = pattern;

    auto factory = std::make_shared<ToviOstraFactoryImpl>();
    // The root is set before any store is created, so that the store's files land in the temporary
    // directory.
    factory->initializeKVStorage(root);
    auto storage = factory->createKVStorageWithName("host_store", false);
    ASSERT_TRUE(storage);
    // An empty name is refused with null and does not fall back to some default store.
    EXPECT_EQ(factory->createKVStorageWithName("", false), nullptr);
    EXPECT_TRUE(storage->setString("k", "v"));
    EXPECT_EQ(storage->stringForKey("k"), "v");

    ToviFileImpl unzipper;
    auto unzipError = unzipper.unzipFileAtPath(root + "/missing.zip", root + "/out", true, "");
    ASSERT_TRUE(unzipError);
    EXPECT_EQ(unzipError->domain(), "com.tovi.error.file");

    ToviDownloadImpl downloader;
    int code = 0;
    std::shared_ptr<ToviError> downloadError;
    // The progress callback is null here. With a URL that cannot be used there is no task to
    // return, and the failure arrives through the completion instead.
    auto task = downloader.downloadWithUrl("not a url", root + "/file", static_cast<VELKDownloadPriority>(0),
                                           nullptr, [&](int c, std::shared_ptr<ToviError> e) {
                                               code = c;
                                               downloadError = e;
                                           });
    EXPECT_EQ(task, nullptr);
    // The completion must have run before the call returned, or code would still be 0. A code of
    // 200 does not mean success here: the error object is what marks the failure.
    EXPECT_EQ(code, 200);
    ASSERT_TRUE(downloadError);
    EXPECT_EQ(downloadError->code(), 1000);

    std::error_code ec;
    // The error_code overload does not throw, so a failed cleanup does not fail the test.
    std::filesystem::remove_all(root, ec);
}

// Host code keeps a status in an int and still names it qualified.
TEST(HostInterfaces, TheLocalStatusIsAPlainEnumerationOfIntWidth) {
    // A fixed underlying type keeps the width the same for host and library, whatever values are
    // added later.
    static_assert(std::is_same_v<std::underlying_type_t<ToviLocalResStatus>, int>);
    static_assert(std::is_convertible_v<ToviLocalResStatus, int>);
    static_assert(sizeof(ToviLocalResStatus) == sizeof(int));
    // Needs an unscoped enumeration: the qualified name is allowed, and the value converts to int
    // without a cast, which an enum class would refuse.
    int s = ToviLocalResStatus::FileInvalid;
    EXPECT_EQ(s, 4);
    // The numbers are written out, so inserting or reordering an enumerator fails here instead of
    // silently changing what a host has stored.
    const struct {
        int status;
        int value;
    } names[] = {
        {ToviLocalResStatus::Current, 0},  {ToviLocalResStatus::NotDownloaded, 1}, {ToviLocalResStatus::Outdated, 2},
        {ToviLocalResStatus::Rejected, 3}, {ToviLocalResStatus::FileInvalid, 4},   {ToviLocalResStatus::NotFound, 5},
        {ToviLocalResStatus::LocalNewer, 6},
    };
    for (const auto& name : names) EXPECT_EQ(name.status, name.value);
    // The conversion is implicit in one direction only; going from int back to the enumeration
    // takes a cast.
    ToviLocalResStatus back = static_cast<ToviLocalResStatus>(6);
    EXPECT_EQ(back, ToviLocalResStatus::LocalNewer);
}

// Only the log protocol has a virtual destructor. A host's pool is released through the shared
// pointer it was made with, whose deleter runs the pool's own destructor; a release through the
// interface alone does not compile.
TEST(HostInterfaces, TheThreadPoolInterfaceHasNoVirtualDestructor) {
    static_assert(!std::has_virtual_destructor_v<VELKThreadPoolProtocol>);
    // Not destructible from outside, so neither delete nor a unique_ptr with its default deleter
    // can be used on the interface type.
    static_assert(!std::is_destructible_v<VELKThreadPoolProtocol>);
    static_assert(std::has_virtual_destructor_v<VELKLogProtocol>);
    bool destroyed = false;
    {
        // make_shared fixes the destruction as HostPool's before the pointer is converted to the
        // interface. The flag is declared outside this block because it is written when the block
        // ends.
        std::shared_ptr<VELKThreadPoolProtocol> pool = std::make_shared<HostPool>(&destroyed);
        int ran = 0;
        pool->dispatchTask([&ran] { ++ran; });
        pool->dispatchNetworkTask([&ran] { ++ran; });
        pool->dispatchFileTask([&ran] { ++ran; });
        pool->shutdown();
        // Can be checked without waiting because HostPool runs its tasks inline.
        EXPECT_EQ(ran, 3);
        auto param = std::make_shared<ToviParam>();
        // The move leaves the parameters as the sole owner, so the pool lives exactly as long as
        // they do: still alive on the next line, destroyed at the closing brace.
        param->depends.threadPool = std::move(pool);
        EXPECT_FALSE(destroyed);
    }
    EXPECT_TRUE(destroyed);
}

}  // namespace
