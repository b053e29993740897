// long_lines COUNT LENGTH: threads A and B each print COUNT lines of LENGTH
// characters with puts, one after the other, each line saying whose it is
// ("A 17 xxxx..."). The traced tests record it to see that every line goes to
// the thread that printed it however long it is (uftrace records only the
// start of a long string), and in a time that grows with the number of
// lines, not with its square.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

int count = 0;
std::size_t length = 0;

// The line's own calls are snprintf and puts alone: a recording of
// thousands of lines holds little else.
void print_lines(const char* who)
{
    std::vector<char> line(length + 1);
    for (int i = 0; i < count; i++) {
        const int head = std::snprintf(line.data(), line.size(), "%s %d ", who, i);
        for (std::size_t k = static_cast<std::size_t>(head); k < length; k++)
            line[k] = 'x';
        line[length] = '\0';
        std::puts(line.data());
    }
}

void* thread_a(void* /*unused*/)
{
    print_lines("A");
    return nullptr;
}

void* thread_b(void* /*unused*/)
{
    print_lines("B");
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || std::atoi(argv[1]) < 0 || std::atoi(argv[2]) < 1) {
        std::fprintf(stderr, "usage: long_lines COUNT LENGTH\n");
        return 2;
    }
    count = std::atoi(argv[1]);
    length = static_cast<std::size_t>(std::atoi(argv[2]));
    pthread_t a{};
    pthread_t b{};
    if (pthread_create(&a, nullptr, thread_a, nullptr) != 0 ||
        pthread_create(&b, nullptr, thread_b, nullptr) != 0) {
        std::perror("long_lines: pthread_create");
        return 1;
    }
    pthread_join(a, nullptr);
    pthread_join(b, nullptr);
    return 0;
}
