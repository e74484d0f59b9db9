#pragma once
namespace pellix::core::app {
// "check -c FILE" and "run -c FILE": the exit status of the program.
int main(int argc, char** argv);
}  // namespace pellix::core::app
