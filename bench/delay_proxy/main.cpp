// delay_proxy TARGET_PORT ROUND_TRIP_MS: relays a free port of 127.0.0.1 to TARGET_PORT with
// the round trip added, prints the port, and runs until stopped.
#include "../delay_proxy.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "uso: delay_proxy PUERTO_DESTINO MILISEGUNDOS_IDA_Y_VUELTA\n");
        return 2;
    }
    bench::DelayProxy proxy(std::atoi(argv[1]), std::chrono::milliseconds(std::atoi(argv[2])));
    std::printf("%d\n", proxy.port());
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
