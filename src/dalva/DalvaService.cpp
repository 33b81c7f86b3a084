#include "dalva/DalvaService.h"

#include <utility>

#include "dalva/DalvaServiceState.h"

namespace dalva {

DalvaService::DalvaService() : state_(std::make_shared<State>()) {}

DalvaService::~DalvaService() { Destroy(); }

bool DalvaService::Init(const std::string& root, const DalvaConfig& config, const DependencyInjector& injector) {
    return state_->init(root, config, injector);
}

void DalvaService::Destroy() { state_->stop(true); }

std::shared_ptr<DalvaData> DalvaService::SyncGetDalvaDataByKey(const std::string& key) { return state_->get(key); }

std::map<std::string, std::shared_ptr<DalvaData>> DalvaService::SyncGetDalvaAllDataMap() { return state_->all(); }

bool DalvaService::RequestFullRemoteData(const Properties& properties, Reply reply) {
    return state_->request(State::Kind::Full, std::string(), 0, properties, std::move(reply));
}

bool DalvaService::RequestSingleRemoteDataByKey(const std::string& key, const Properties& properties, Reply reply) {
    return state_->request(State::Kind::Key, key, 0, properties, std::move(reply));
}

bool DalvaService::RequestBatchRemoteDataByScene(int64_t sceneId, const Properties& properties, Reply reply) {
    return state_->request(State::Kind::Scene, std::string(), sceneId, properties, std::move(reply));
}

void DalvaService::AddDataChangeListener(const std::shared_ptr<IDataChangeListener>& listener) {
    state_->addDataChangeListener(listener);
}

void DalvaService::AddLocalDataInitListener(const std::shared_ptr<ILocalDataInitListener>& listener) {
    state_->addLocalDataInitListener(listener);
}

}  // namespace dalva
