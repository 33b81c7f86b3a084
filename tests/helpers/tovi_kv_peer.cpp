// A second process for the default key-value storage's tests.
//
//   tovi_kv_peer ROOT NAME multi|single
//
// Opens the storage NAME under ROOT (ROOT "-": without setting a root first) and obeys one command
// per line on standard input. Replies start with "@" (the store prints its own log lines on
// standard output too):
//   set KEY VALUE            setString; "@ok" or "@fail"
//   get KEY                  "@value:" and the text
//   sync                     "@synced"
//   listen                   installs an update callback that prints "@changed"; "@listening"
//   cache APPID              opens a configuration cache of the app APPID (target 1, env "prod")
//                            over the same root; "@cache"
//   save ID VERSION TASK     saves a valid item through the cache (it stores and syncs); "@saved"
//   remove ID                removes the id through the cache; "@removed"
//   exit                     (or the end of input) ends the program

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "core/cache/ToviConfigCache.h"
#include "tovi/ToviAppInfo.h"
#include "tovi/ToviConfigItem.h"
#include "tovi/ToviKVStorageFactoryMediator.h"
#include "tovi/ToviOstraFactoryImpl.h"

namespace {

std::mutex outputMutex;

void reply(const std::string& text) {
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fputs(("@" + text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: tovi_kv_peer ROOT NAME multi|single\n");
        return 2;
    }
    const std::string root = argv[1];
    const bool multiProcess = std::string(argv[3]) == "multi";
    auto factory = std::make_shared<ToviOstraFactoryImpl>();
    if (root != "-") factory->initializeKVStorage(root);
    std::shared_ptr<ToviKVStorageProtocol> storage = factory->createKVStorageWithName(argv[2], multiProcess);
    std::unique_ptr<ToviConfigCache> cache;
    reply("ready");

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "set") {
            std::string key, value;
            words >> key >> value;
            reply(storage->setString(key, value) ? "ok" : "fail");
        } else if (command == "get") {
            std::string key;
            words >> key;
            reply("value:" + storage->stringForKey(key));
        } else if (command == "sync") {
            storage->sync();
            reply("synced");
        } else if (command == "listen") {
            storage->setUpdateCallback([] { reply("changed"); });
            reply("listening");
        } else if (command == "cache") {
            std::string appId;
            words >> appId;
            auto appInfo = std::make_shared<ToviAppInfo>(appId, "", 1, "prod", nullptr);
            auto mediator = std::make_shared<ToviKVStorageFactoryMediator>(factory, root, multiProcess);
            cache = std::make_unique<ToviConfigCache>(appInfo, mediator);
            reply("cache");
        } else if (command == "save" && cache) {
            std::string id, task;
            int version = 0;
            words >> id >> version >> task;
            auto item = std::make_shared<ToviConfigItem>("{}");
            item->id = id;
            item->version = version;
            item->task_id = task;
            item->md5 = "0123456789abcdef0123456789abcdef";
            item->downloadUrl = "http://127.0.0.1/" + id + ".zip";
            cache->saveLatestConfig(item);
            reply("saved");
        } else if (command == "remove" && cache) {
            std::string id;
            words >> id;
            cache->removeLatestConfig(id);
            reply("removed");
        } else if (command == "exit") {
            break;
        } else {
            reply("unknown");
        }
    }
    cache.reset();
    storage.reset();
    return 0;
}
