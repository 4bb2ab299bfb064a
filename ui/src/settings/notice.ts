import { useEffect, useState } from 'preact/hooks';

// A passing notice that disappears after `ms`.
export function useNotice(ms: number): [string, (text: string) => void] {
  const [text, setText] = useState('');
  const [serial, setSerial] = useState(0);
  useEffect(() => {
    if (!text) return;
    const timer = setTimeout(() => setText(''), ms);
    return () => clearTimeout(timer);
  }, [serial]);
  return [
    text,
    (next: string) => {
      setText(next);
      setSerial((s) => s + 1);
    },
  ];
}
