#pragma once

// What the tables of a misbehaving server share: one load call of the resource under test, waited
// for, and the checks of its answer and of what it leaves in the storage roots.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "reliability/FaultWorld.h"
#include "reliability/LoadAnswers.h"
#include "support/TestSignal.h"

namespace tovi::test::faults {

// The facade's calls a row may load the resource with.
enum class LoadCall { Lock, Update, RealTime, Preload, Batch, Scene };

// Waits for the answer; when it does not come within the hang guard, fails and stops the library,
// so that it comes and a batch's thread returns. Then joins the batch's thread, if there is one.
inline void awaitAnswer(FaultWorld& world, Answers& answers, std::thread* batch = nullptr) {
    if (!answers.wait()) {
        ADD_FAILURE() << "the load did not end within the hang guard";
        world.stop();
    }
    if (batch && batch->joinable()) batch->join();
}

// Runs one load call of id and waits for its answer (awaitAnswer). A batch asks for id and beside
// and blocks, so it runs on a thread of its own; a scene load asks for sceneId.
inline std::shared_ptr<Answers> runLoadCall(FaultWorld& world, const std::shared_ptr<Tovi>& tovi, LoadCall call,
                                            const std::string& id, const std::string& beside, int sceneId) {
    auto answers = std::make_shared<Answers>();
    std::thread batch;
    switch (call) {
        case LoadCall::Lock:
            tovi->loadWithId(id, answers->progress(), answers->single(id));
            break;
        case LoadCall::Update:
            tovi->loadLatestWithId(id, answers->progress(), answers->single(id));
            break;
        case LoadCall::RealTime:
            tovi->loadRealtimeLatestWithId(id, answers->progress(), answers->single(id));
            break;
        case LoadCall::Preload:
            tovi->preloadLatestWithId(id, answers->progress(), answers->single(id));
            break;
        case LoadCall::Batch:
            batch = std::thread([tovi, answers, id, beside] {
                tovi->batchLoadLatestWithIds({id, beside}, answers->batchProgress(), answers->batch());
            });
            break;
        case LoadCall::Scene:
            tovi->batchLoadLatestWithSceneId(std::to_string(sceneId), answers->batchProgress(), answers->batch());
            break;
    }
    awaitAnswer(world, *answers, &batch);
    return answers;
}

// The describe text of the first error, "no error" when there is none.
inline std::string describeFirst(const ErrorMap& errors) {
    return describe(errors.empty() ? nullptr : errors.begin()->second);
}

// The answers hold an error under key, with the library's code, domain and text (under infoKey of
// its user info). Fatal when there is no error under key.
inline void expectError(const ErrorMap& errors, const std::string& key, int code, const std::string& domain,
                        const std::string& infoKey, const std::string& text) {
    ASSERT_EQ(errors.count(key), 1u) << describeFirst(errors);
    const std::shared_ptr<ToviError>& error = errors.at(key);
    EXPECT_EQ(error->code(), code) << describe(error);
    EXPECT_EQ(error->domain(), domain) << describe(error);
    const ToviError::UserInfo info = error->userInfo();
    EXPECT_EQ(info.count(infoKey) ? info.at(infoKey) : "(none)", text) << describe(error);
}

// The answer is a success without any error.
inline void expectSuccess(Answers& answers) {
    const ErrorMap errors = answers.errors();
    EXPECT_TRUE(answers.success()) << describeFirst(errors);
    EXPECT_TRUE(errors.empty()) << describeFirst(errors);
}

// Nothing half-written: the app root holds exactly the files expected (an empty resource folder,
// which the layout makes when it names a download path, holds no file), the resource root nothing
// more, and no temporary file is left nor anything made outside the roots.
inline void expectRootsHold(FaultWorld& world, const FileSet& expected) {
    EXPECT_EQ(filesBelow(world.appRoot()), expected);
    EXPECT_EQ(filesBelow(world.resRoot()).size(), expected.size());
    EXPECT_EQ(joinedLines(world.temporaryFiles()), "");
    EXPECT_EQ(joinedLines(world.outsideRoots()), "");
}

// Nothing more arrives for the loads, also not when the library stops: one completion each, and no
// progress after it.
inline void expectNothingMoreArrives(FaultWorld& world, const std::vector<std::shared_ptr<Answers>>& loads) {
    world.stop();
    for (const std::shared_ptr<Answers>& load : loads) {
        EXPECT_EQ(load->completions(), 1);
        EXPECT_EQ(load->lateProgress(), 0);
    }
}

}  // namespace tovi::test::faults
