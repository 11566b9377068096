#include "apiserver/process/process.hpp"

int main(int argc, char** argv) { return qor::apiserver::process::run(argc, argv); }
