// The commands of chatbench; argv starts after the command's name.
#ifndef CHAT_BENCH_CHATBENCH_COMMANDS_H
#define CHAT_BENCH_CHATBENCH_COMMANDS_H

namespace chatbench {

int Render(int argc, char** argv);
int RenderCold(int argc, char** argv);
int Avatar(int argc, char** argv);
int JsonAppend(int argc, char** argv);
int JsonSend(int argc, char** argv);
int JsonLoad(int argc, char** argv);
int Detect(int argc, char** argv);

}  // namespace chatbench

#endif
