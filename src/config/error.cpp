/*
 * Turns an errno value into a Russian message, with fixed wording for common file failures and the
 * C library's text plus the number for the rest.
 */
#include "config/error.h"

#include <cerrno>
#include <cstring>

namespace velmora {

// Works from the number it is given and does not read errno, so the caller can save the value
// before making other calls.
std::string system_error_text(int err) {
  // The failures that reading and writing files, folders and links can meet.
  switch (err) {
    case EPERM:
      return "Операция не позволена";
    case ENOENT:
      return "Нет такого файла или каталога";
    case EINTR:
      return "Прерван системный вызов";
    case EIO:
      return "Ошибка ввода-вывода";
    case ENXIO:
      return "Нет такого устройства или адреса";
    case EBADF:
      return "Неверный дескриптор файла";
    // On Linux EWOULDBLOCK is the same number, so a case for it beside this one would not compile.
    case EAGAIN:
      return "Ресурс временно недоступен";
    case ENOMEM:
      return "Недостаточно памяти";
    case EACCES:
      return "Отказано в доступе";
    case EBUSY:
      return "Устройство или ресурс занято";
    case EEXIST:
      return "Файл существует";
    case EXDEV:
      return "Ссылка между разными файловыми системами";
    case ENODEV:
      return "Нет такого устройства";
    case ENOTDIR:
      return "Это не каталог";
    case EISDIR:
      return "Это каталог";
    case EINVAL:
      return "Недопустимый аргумент";
    case ENFILE:
      return "Слишком много открытых файлов в системе";
    case EMFILE:
      return "Слишком много открытых файлов";
    case ETXTBSY:
      return "Текстовый файл занят";
    case EFBIG:
      return "Файл слишком велик";
    case ENOSPC:
      return "Не осталось места на устройстве";
    case ESPIPE:
      return "Недопустимое смещение";
    case EROFS:
      return "Файловая система доступна только для чтения";
    case EMLINK:
      return "Слишком много ссылок";
    case ENAMETOOLONG:
      return "Слишком длинное имя файла";
    case ENOSYS:
      return "Функция не реализована";
    case ENOTEMPTY:
      return "Каталог не пуст";
    case ELOOP:
      return "Слишком много уровней символических ссылок";
    case EOVERFLOW:
      return "Значение слишком велико для этого типа данных";
    // ENOTSUP shares this number on Linux and gets the same text.
    case EOPNOTSUPP:
      return "Операция не поддерживается";
    case ESTALE:
      return "Устаревший дескриптор файла";
    case EDQUOT:
      return "Превышена дисковая квота";
    case EILSEQ:
      return "Недопустимая последовательность байтов";
    default:
      // strerror may reuse its buffer on a later call, so the text is copied into a string at
      // once. The number keeps unusual failures apart: 200 ends in "(код 200)".
      return std::string(std::strerror(err)) + " (код " + std::to_string(err) + ")";
  }
}

}  // namespace velmora
