// Outside text reaches the page only as text nodes, never as markup.
export function setText(id: string, text: string): void {
  const element = document.getElementById(id);
  if (element) element.textContent = text;
}

export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
