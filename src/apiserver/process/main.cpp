#include "apiserver/process/process.hpp"

int main(int argc, char** argv) { return qor::apiserver::run(argc, argv); }
