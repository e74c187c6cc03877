// Test helper for the end-to-end tests: prints the step script of a built-in action.
// Usage: workflow_probe <uses>, with the step's `with` map as a JSON object on stdin.
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "cache_steps.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: workflow_probe <uses> < with.json\n";
        return 2;
    }
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::map<std::string, std::string> with;
    const auto doc = nlohmann::json::parse(input);
    for (const auto& [k, v] : doc.items()) with[k] = v.get<std::string>();
    std::string uses = argv[1];
    if (uses == "marrowfen/cache") std::cout << mw_compute::cache::cache_restore_step_script(with);
    else if (uses == "marrowfen/cache-save") std::cout << mw_compute::cache::cache_save_step_script(with);
    else return 2;
    return 0;
}
