// carvex: cuts one file into pieces of at most maxlen bytes, named after the
// file with the suffixes aa, ab, ..., so that joining them in name order
// gives the file back byte for byte.
#include "command_line.hpp"

int main(int argc, char** argv)
{
    run_command_line(argc, argv);
}
