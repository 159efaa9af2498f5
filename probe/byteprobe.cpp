// byteprobe: shows in which byte order htons leaves its result in memory. It
// converts 0x1234 and prints a verdict on the byte at the lowest address of the
// result: network order puts 0x12 first on every host, so it prints "It's big".
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstring>

int main() {
    int16_t tmp = 0x1234;
    tmp = static_cast<int16_t>(htons(static_cast<uint16_t>(tmp)));

    unsigned char first;
    memcpy(&first, &tmp, 1);
    if (first == 0x34)
        puts("It's little");
    else if (first == 0x12)
        puts("It's big");
    return 0;
}
