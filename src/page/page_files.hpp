// The page files, compiled into the program from ui/ by the build.
#pragma once

#include "http/answers.hpp"

#include <vector>

const std::vector<PageFile>& pageFiles();
