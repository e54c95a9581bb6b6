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

const char *held_switch(const char *argument)
{
    if (holds_option(argument, "/r"))
        return "/r";
    if (holds_option(argument, "/q"))
        return "/q";
    return nullptr;
}

// Switch arguments are spelled with these alone: "/r", "/Q", "/r/q", "/rq".
static bool switch_letters_only(const char *argument)
{
    for (const char *c = argument; *c != '\0'; ++c)
        if (*c != '/' && fold(*c) != 'r' && fold(*c) != 'q')
            return false;
    return true;
}

int find_hidden_switch(int argc, const char *const *argv, const char **held)
{
    for (int i = 1; i < argc; ++i) {
        const char *option = held_switch(argv[i]);
        if (option != nullptr && !switch_letters_only(argv[i])) {
            *held = option;
            return i;
        }
    }
    return 0;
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
