// The update executable's entry: the program (main.h) started with the signed response's gates.
#include "exchange/signed_response.h"
#include "main.h"

int main(int argc, char** argv) {
  return update::RunUpdateProgram(argc, argv, update::MakeSignedResponse);
}
