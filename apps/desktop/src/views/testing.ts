// Test helper: happy-dom keeps unhandled promise rejections from failing a run, so a test that
// must prove a failure is swallowed collects them itself.
export async function unhandledRejectionsDuring(action: () => void): Promise<unknown[]> {
  const seen: unknown[] = [];
  const record = (reason: unknown) => void seen.push(reason);
  process.on("unhandledRejection", record);
  try {
    action();
    await new Promise((resolve) => setTimeout(resolve, 10));
  } finally {
    process.off("unhandledRejection", record);
  }
  return seen;
}
