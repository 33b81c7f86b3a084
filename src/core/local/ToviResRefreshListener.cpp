#include "tovi/ToviResRefreshListener.h"

ToviResRefreshListener::~ToviResRefreshListener() = default;

void ToviResRefreshListener::onResAdded(const std::string, const std::shared_ptr<ToviModel>&) {}

void ToviResRefreshListener::onResChanged(const std::string, const std::shared_ptr<ToviModel>&) {}

void ToviResRefreshListener::onResRefreshed(const std::map<std::string, std::shared_ptr<ToviModel>>&) {}
