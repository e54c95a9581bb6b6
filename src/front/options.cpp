#include "front/front.h"

#include <cstring>

static char fold(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

static bool holds_option(const char *argument, const char *option)
{
    std::size_t length = std::strlen(argument);
    for (std::size_t p = 0; p + 1 < length; ++p)
        if (fold(argument[p]) == option[0] && fold(argument[p + 1]) == option[1])
            return true;
    return false;
}

int find_option(int argc, const char *const *argv, const char *option)
{
    for (int i = 1; i < argc; ++i)
        if (holds_option(argv[i], option))
            return i;
    return 0;
}

bool only_switches(const char *argument)
{
    std::size_t length = std::strlen(argument);
    if (length == 0 || length % 2 != 0)
        return false;
    for (std::size_t p = 0; p < length; p += 2)
        if (argument[p] != '/' || (fold(argument[p + 1]) != 'r' && fold(argument[p + 1]) != 'q'))
            return false;
    return true;
}

int select_path_argument(int argc, int remove_dirs_arg, int quiet_arg)
{
    int found = 0;
    for (int i = 1; i < argc; ++i) {
        if (i == remove_dirs_arg || i == quiet_arg)
            continue;
        if (found != 0)
            return 0;
        found = i;
    }
    return found;
}
