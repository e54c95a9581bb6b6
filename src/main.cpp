#include "front/front.h"

int main(int argc, char **argv)
{
    sweep_main(argc, argv);
}
