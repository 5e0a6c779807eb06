/*
 * Puts errno values and caught exceptions into Russian words for the user. error_text goes by the
 * dynamic type of the exception and hands the number of an operating system error to
 * system_error_text; what fits neither special case is worded by message_of. Both functions return
 * a new string and keep nothing between calls.
 */
#include "core/files/syserror.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "core/errors.hpp"

namespace korvanta {

// Labels must differ in value: on Linux EWOULDBLOCK equals EAGAIN, so a case for it beside EAGAIN
// would not compile there.
std::string system_error_text(int error) {
    switch (error) {
        case EACCES:
            return "нет доступа";
        case EPERM:
            return "операция не разрешена";
        case EROFS:
            return "файловая система доступна только для чтения";
        case ENOSPC:
            return "нет места на диске";
#ifdef EDQUOT
        case EDQUOT:
            return "превышена дисковая квота";
#endif
        case EFBIG:
            return "файл превысил допустимый размер";
        case ENOENT:
            return "нет такого файла или каталога";
        case EISDIR:
            return "это каталог";
        case ENOTDIR:
            return "часть пути не является каталогом";
        case EEXIST:
            return "файл уже существует";
        case ENOTEMPTY:
            return "каталог не пуст";
        case ENAMETOOLONG:
            return "слишком длинное имя файла";
        case ELOOP:
            return "слишком много символических ссылок";
        case EXDEV:
            return "файлы на разных файловых системах";
        case EBUSY:
            return "ресурс занят";
        case ETXTBSY:
            return "файл занят";
        case EIO:
            return "ошибка ввода-вывода";
        case EMFILE:
        case ENFILE:
            return "открыто слишком много файлов";
        case ENOMEM:
            return "недостаточно памяти";
        case EINVAL:
            return "недопустимый аргумент";
        case EBADF:
            return "неверный дескриптор файла";
        case EPIPE:
            return "канал закрыт читающей стороной";
        case ENXIO:
            return "нет такого устройства или адреса";
        case ENODEV:
            return "нет такого устройства";
        case EAGAIN:
            return "ресурс временно недоступен";
        case EINTR:
            return "операция прервана сигналом";
        case EMLINK:
            return "слишком много ссылок";
        case EOVERFLOW:
            return "значение слишком велико";
        case ECONNREFUSED:
            return "в соединении отказано";
        case ECONNRESET:
            return "соединение сброшено другой стороной";
        case ECONNABORTED:
            return "соединение прервано";
        case ETIMEDOUT:
            return "время ожидания соединения истекло";
        case ENETUNREACH:
            return "сеть недоступна";
        case EHOSTUNREACH:
            return "узел недоступен";
        case ENETDOWN:
            return "сеть не работает";
        case EADDRNOTAVAIL:
            return "адрес недоступен";
        // EDOM, 33 on Linux, has no case and gives "системная ошибка 33 (…)" with strerror's text
        // in the brackets.
        default:
            // Kept after our words: the system's name of an error we have no text for.
            return "системная ошибка " + std::to_string(error) + " (" + std::strerror(error) + ")";
    }
}

std::string error_text(const std::exception& error) {
    // The pointer form of dynamic_cast gives null on a mismatch instead of throwing, and also
    // matches derived types such as std::bad_array_new_length.
    if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) {
        return "недостаточно памяти";
    }
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        // A code is an errno value only in these two categories. In the iostream category
        // std::io_errc::stream is 1, which on Linux is also EPERM, so without this test a stream
        // failure would be reported as "операция не разрешена". Such an exception falls through to
        // message_of.
        const std::error_category& category = system->code().category();
        if (category == std::generic_category() || category == std::system_category()) {
            return system_error_text(system->code().value());
        }
    }
    return message_of(error);
}

}  // namespace korvanta
