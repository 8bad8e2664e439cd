// The text of a failure as the pages show it: a rejected host call carries a plain string, a thrown
// error its message.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}
