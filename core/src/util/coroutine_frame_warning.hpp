#pragma once
// Included by translation units that define Asio coroutines. g++ 12 pairs Asio's
// recycling coroutine-frame allocator with the sized delete after inlining and warns
// falsely; the frames are allocated and freed by the same class. The pragma holds for
// the rest of the including file.

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
