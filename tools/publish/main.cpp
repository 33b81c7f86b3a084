// tovi-publish: publishes a folder of resources as the static tree the configuration client reads.

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "publish/CommandLine.h"
#include "publish/PublishError.h"
#include "publish/PublishTexts.h"
#include "publish/Publisher.h"

int main(int argc, char** argv) {
    using namespace tovi::publish;
    try {
        const CommandLine line = CommandLine::parse(std::vector<std::string>(argv + 1, argv + argc));
        if (line.help) {
            std::cout << kUsage;
            return std::cout.flush() ? 0 : 1;
        }
        for (const PublishedResource& resource : Publisher::run(line.options)) {
            std::cout << resource.line() << '\n';
        }
        std::cout.flush();
        return 0;
    } catch (const UsageError& e) {
        std::cerr << errorLine(e.what()) << std::endl;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << errorLine(e.what()) << std::endl;
        return 1;
    }
}
