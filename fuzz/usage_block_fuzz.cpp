// The main window's reading of the usage block: any message the log callback may carry.

#include "fuzz_support.h"
#include "ui/usage_block.h"

#include <cstdlib>

using namespace ozmi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string message(reinterpret_cast<const char*>(data), size);
    for (const auto& [name, value] : read_usage_block(message)) {
        // Names are lower case and neither names nor values carry white space at their ends or a line end.
        for (const char c : name)
            if (c >= 'A' && c <= 'Z')
                std::abort();
        for (const std::string* text : {&name, &value})
            if (!text->empty() && (text->front() == ' ' || text->back() == ' ' ||
                                   text->find('\n') != std::string::npos))
                std::abort();
    }
    return 0;
}
