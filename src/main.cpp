/*
 * Hands the arguments to run and exits with its result.
 */
#include "app/run.hpp"

int main(int argc, char** argv) { return torvel::app::run(argc, argv); }
