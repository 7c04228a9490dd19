#pragma once
// What the fuzz targets share: a check that ends the run with the failed condition named,
// so that libFuzzer keeps the input, and the table of the default key.

#include "cipher.h"
#include "settingsstore.h"

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(ok) ((ok) ? void() : (std::fprintf(stderr, "failed: %s at line %d\n", #ok, __LINE__), std::abort()))

inline const sorvel::cipher::TKeyTable &defaultKeyTable()
{
    static const sorvel::cipher::TKeyTable table = [] {
        sorvel::cipher::TKeyTable t{};
        sorvel::cipher::ParseRandKey(sorvel::settings::DefaultRandKey, t);
        return t;
    }();
    return table;
}
