// velotone: command-line front end to the library's families, working on audio files.
#include <string>
#include <vector>

#include "cli.h"

int main(int argc, char** argv) {
    return cli::run(std::vector<std::string>(argv + 1, argv + argc));
}
